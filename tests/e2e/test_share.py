"""`kel-varda share`: the links other devices open the gallery with, the QR code of the
first one on a terminal, the share key in ~/.kel-varda/share_key and its replacement.

The links name this machine's network addresses. So that they are known in advance, and so
that nothing the command does can reach beyond the machine, the command runs in a network
namespace made for the test (unshare), holding the loopback interface and one end of a veth
pair with the addresses 10.99.0.5 and 10.99.1.7; the namespace goes away with the command.
Only the loopback-only and failure cases run outside it: they print no link and probe
nothing."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path

import pexpect
import pytest

from conftest import CONFIG_PATH, Workspace, mode_of
from daemon_support import require_binary

ADDRESSES = ["10.99.0.5", "10.99.1.7"]

# The namespace's network: loopback, and both addresses on one end of a veth pair.
NETNS_SETUP = """set -e
ip link set lo up
ip link add kvshare0 type veth peer name kvshare1
ip addr add 10.99.0.5/24 dev kvshare0
ip addr add 10.99.1.7/24 dev kvshare0
ip link set kvshare0 up
ip link set kvshare1 up
exec "$@"
"""

HEADING = "🔗 分享链接（与本机在同一网络中的手机或电脑可以打开）:\n"
NOT_RUNNING = "⚠️  服务未运行，请先启动服务，链接才能打开\n"
PASSWORD = ("⚠️  链接中的密钥相当于密码：拿到链接的人都能浏览相册，请只分享给信任的人\n"
            "💡 如需让已分享的链接全部失效，请运行 kel-varda share --reset\n")
RESET = "✅ 分享密钥已更换，之前分享的链接和浏览器中保存的凭据立即失效\n"
QR_HINT = "💡 用手机相机扫描上面的二维码即可打开第一个链接\n"
QR_LINE = re.compile(r"^\x1b\[30;47m(.*)\x1b\[0m$")


def key_file(ws: Workspace) -> Path:
    return ws.home / ".kel-varda" / "share_key"


def stored_key(ws: Workspace) -> str:
    return key_file(ws).read_text().strip()


def links(key: str, port: int = 9999, base: str = "/", addresses=ADDRESSES) -> str:
    return "".join(f"📍 http://{a}:{port}{base}?key={key}\n" for a in addresses)


def _unshare_prefix() -> list[str]:
    """The command that runs the rest in a new network namespace, or a skip."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs unshare and ip")
    for prefix in (["unshare", "--net"], ["unshare", "--net", "--map-root-user"]):
        probe = subprocess.run([*prefix, "sh", "-c", NETNS_SETUP, "sh", "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        if probe.returncode == 0:
            return prefix
    pytest.skip("cannot make a network namespace here: "
                + probe.stderr.decode("utf-8", "backslashreplace"))


@pytest.fixture(scope="module")
def netns() -> list[str]:
    """The command line prefix that runs a program in the test's own network."""
    return [*_unshare_prefix(), "sh", "-c", NETNS_SETUP, "sh"]


def share_in_netns(ws: Workspace, netns: list[str], *args: str) -> subprocess.CompletedProcess:
    binary = require_binary()
    proc = subprocess.Popen([*netns, str(binary), "share", *args], cwd=ws.dir, env=ws.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out.decode("utf-8"),
                                       err.decode("utf-8"))


# --- loopback only, and failures ---------------------------------------------------------


@pytest.mark.parametrize("listen", ["localhost:9999", "127.0.0.1:9999", "[::1]:8080"])
def test_loopback_listener_explains_how_to_share_and_makes_no_key(ws, listen):
    ws.write_config(listen_addr=listen, test_mode=True)
    r = ws.run("share")
    port = listen.rsplit(":", 1)[1]
    assert r.stdout == (
        f"⚠️  当前监听地址 {listen} 只允许本机访问，其他设备无法打开相册\n"
        f"💡 请在配置文件 {CONFIG_PATH} 中设置 listen_addr = \"0.0.0.0:{port}\"，然后重启服务\n")
    assert r.returncode == 0
    assert "key=" not in r.stdout
    assert not (ws.home / ".kel-varda").exists()


def test_configuration_that_does_not_load_is_status_1(ws):
    r = ws.run("share")
    assert r.returncode == 1
    assert r.stdout.startswith(f"❌ 加载配置失败: 无法读取配置文件 {CONFIG_PATH}: "), r.stdout
    assert not (ws.home / ".kel-varda").exists()

    ws.write_config(listen_addr="0.0.0.0:9999", secret_id=None)
    r = ws.run(["share", "--reset"])
    assert (r.returncode, r.stdout) == (
        1, "❌ 加载配置失败: 配置验证失败: secret_id 不能为空，请编辑配置文件\n")
    assert not key_file(ws).exists()


def test_unknown_argument_is_refused(ws):
    ws.write_config(listen_addr="0.0.0.0:9999", test_mode=True)
    r = ws.run(["share", "--rest"])
    assert (r.returncode, r.stdout) == (1, "❌ 未知参数: --rest\n用法: kel-varda share [--reset]\n")
    assert not key_file(ws).exists()


# --- links ---------------------------------------------------------------------------------


@pytest.mark.parametrize("listen, base", [("0.0.0.0:9999", "/"), (":8080", "/gallery/"),
                                          ("[::]:9999", "/")])
def test_wildcard_listener_links_every_address_of_the_machine(ws, netns, listen, base):
    ws.write_config(listen_addr=listen, base_path=base, test_mode=True)
    r = share_in_netns(ws, netns)
    assert r.returncode == 0, r
    key = stored_key(ws)
    assert re.fullmatch(r"[0-9A-Za-z_-]{32,}", key), key
    port = int(listen.rsplit(":", 1)[1])
    assert r.stdout == HEADING + links(key, port, base) + NOT_RUNNING + PASSWORD
    assert "\x1b[" not in r.stdout  # no QR code on a pipe
    assert mode_of(key_file(ws)) == 0o600
    # The key is kept: the same links next time.
    again = share_in_netns(ws, netns)
    assert again.stdout == r.stdout


def test_specific_address_listener_links_that_address_only(ws, netns):
    ws.write_config(listen_addr="10.99.1.7:9999", test_mode=True)
    r = share_in_netns(ws, netns)
    assert r.returncode == 0, r
    assert r.stdout == (HEADING + links(stored_key(ws), addresses=["10.99.1.7"]) + NOT_RUNNING
                        + PASSWORD)


def test_switched_off_web_server_is_pointed_out(ws, netns):
    ws.write_config(listen_addr="0.0.0.0:9999", enable_web_server=False, test_mode=True)
    r = share_in_netns(ws, netns)
    assert r.returncode == 0, r
    assert r.stdout == (HEADING + links(stored_key(ws))
                        + "⚠️  配置文件中未启用Web服务器，启用并重启服务后链接才能打开\n" + PASSWORD)


def test_reset_replaces_the_key(ws, netns):
    ws.write_config(listen_addr="0.0.0.0:9999", test_mode=True)
    first = share_in_netns(ws, netns)
    old = stored_key(ws)
    assert f"?key={old}\n" in first.stdout

    r = share_in_netns(ws, netns, "--reset")
    assert r.returncode == 0, r
    new = stored_key(ws)
    assert new != old
    assert r.stdout == RESET + HEADING + links(new) + NOT_RUNNING + PASSWORD
    assert mode_of(key_file(ws)) == 0o600

    # Replacing works with a listener for this machine alone too; no key is shown.
    ws.write_config(listen_addr="localhost:9999", test_mode=True)
    r = ws.run(["share", "--reset"])
    assert r.returncode == 0
    assert r.stdout.startswith(RESET + "⚠️  当前监听地址 localhost:9999 只允许本机访问")
    assert stored_key(ws) != new
    assert stored_key(ws) not in r.stdout


def test_a_key_file_others_may_read_is_replaced_and_said_so(ws, netns):
    ws.write_config(listen_addr="0.0.0.0:9999", test_mode=True)
    known = "c" * 48
    key_file(ws).parent.mkdir(parents=True)
    key_file(ws).write_text(known + "\n")
    os.chmod(key_file(ws), 0o644)
    r = share_in_netns(ws, netns)
    assert r.returncode == 0, r
    new = stored_key(ws)
    assert new != known
    assert mode_of(key_file(ws)) == 0o600
    assert r.stdout == (f"⚠️  分享密钥文件 {key_file(ws)} 其他用户可以读取或修改，"
                        "已换成只有本用户可读的新密钥，之前分享的链接需重新获取\n"
                        + HEADING + links(new) + NOT_RUNNING + PASSWORD)


# --- the QR code ---------------------------------------------------------------------------


def spawn_share(ws: Workspace, netns: list[str], columns: int) -> tuple[int, str]:
    """Runs the command on a pseudo-terminal `columns` wide; gives its status and output."""
    binary = require_binary()
    child = pexpect.spawn(netns[0], [*netns[1:], str(binary), "share"], cwd=str(ws.dir),
                          env=ws.env, encoding="utf-8", timeout=60, dimensions=(60, columns))
    try:
        child.expect(pexpect.EOF)
        out = child.before
    finally:
        child.close(force=True)
    return child.exitstatus, out.replace("\r\n", "\n")


def read_modules(out: str) -> list[list[bool]]:
    """The module rows drawn on the terminal: two per line, dark where the cell's half is."""
    rows: list[list[bool]] = []
    for line in out.split("\n"):
        m = QR_LINE.match(line)
        if not m:
            continue
        cells = m.group(1)
        assert set(cells) <= {" ", "▀", "▄", "█"}, repr(cells)
        rows.append([c in "▀█" for c in cells])
        rows.append([c in "▄█" for c in cells])
    return rows


def decode(rows: list[list[bool]], tmp: Path) -> str:
    """What a QR reader makes of the modules, drawn black on white, 8 pixels each."""
    from PIL import Image

    scale = 8
    img = Image.new("L", (len(rows[0]) * scale, len(rows) * scale), 255)
    for y, row in enumerate(rows):
        for x, dark in enumerate(row):
            if dark:
                img.paste(0, (x * scale, y * scale, (x + 1) * scale, (y + 1) * scale))
    png = tmp / "qr.png"
    img.save(png)
    r = subprocess.run(["zbarimg", "--raw", "-q", str(png)], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode("utf-8").strip()


def test_terminal_gets_a_readable_qr_code_of_the_first_link(ws, netns, tmp_path):
    ws.write_config(listen_addr="0.0.0.0:9999", test_mode=True)
    status, out = spawn_share(ws, netns, columns=80)
    assert status == 0, out
    key = stored_key(ws)
    first = f"http://{ADDRESSES[0]}:9999/?key={key}"
    assert out.startswith(HEADING + links(key) + NOT_RUNNING + "\n"), out
    assert out.endswith("\n" + QR_HINT + PASSWORD), out

    rows = read_modules(out)
    width = len(rows[0])
    assert all(len(r) == width for r in rows)
    # A quiet zone of four light modules on every side (the last row pairs the odd bottom
    # row with a light one).
    for r in rows[:4] + rows[-5:]:
        assert not any(r)
    for r in rows:
        assert not any(r[:4]) and not any(r[-4:])
    assert len(rows) == width + 1
    if shutil.which("zbarimg") is None:
        pytest.skip("zbarimg (zbar-tools) is not installed: the code was not decoded")
    assert decode(rows, tmp_path) == first


def test_narrow_terminal_gets_no_qr_code(ws, netns):
    ws.write_config(listen_addr="0.0.0.0:9999", test_mode=True)
    status, out = spawn_share(ws, netns, columns=30)
    assert status == 0, out
    assert "\x1b[" not in out
    assert re.search(r"^⚠️  终端宽度不足 \d+ 列，无法显示二维码$", out, re.M), out
    assert f"📍 http://{ADDRESSES[0]}:9999/?key={stored_key(ws)}\n" in out
