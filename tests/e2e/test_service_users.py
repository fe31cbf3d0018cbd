"""The menu's service control and status lines see only their own user's daemons.

The menu runs as an unprivileged user (nobody) with the real pgrep, so what it may
find is that user's processes, and root's stand-in daemon started here; starting a
process as another user needs root, so these tests skip without it. Stand-in daemons
are programs called kel-varda run with the argument "daemon" (python running the script
file "daemon"), never real ones; every process started here is ended by its id.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import Workspace
from daemon_support import (answers, end_pid, free_port, pid_alive, require_binary,
                            wait_until)
from menu_support import panel, replies

NOBODY = 65534
SETPRIV = "/usr/bin/setpriv"
PYTHON = "/usr/bin/python3"
PGREP = "/usr/bin/pgrep"
AS_NOBODY = [SETPRIV, f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not all(os.path.exists(p) for p in (SETPRIV, PYTHON, PGREP)),
    reason="needs root, setpriv, python3 and pgrep to run processes as another user")


@pytest.fixture
def place():
    """A folder that the unprivileged user may enter (pytest's own are private to root)."""
    root = Path(tempfile.mkdtemp(prefix="kv-users-"))
    root.chmod(0o755)
    started: list[int] = []
    try:
        yield root, started
    finally:
        for pid in started:
            end_pid(pid)
        shutil.rmtree(root, ignore_errors=True)


SLEEPER = "import time\ntime.sleep(600)\n"

# A service answering every request with 200, as the daemon's health record does.
SERVER = """import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", {port}), Handler).serve_forever()
"""


def stand_in_daemon(folder: Path, as_nobody: bool, started: list[int],
                    script: str = SLEEPER) -> int:
    """A process whose command line is FOLDER/kel-varda daemon; gives its id."""
    folder.mkdir(parents=True)
    folder.chmod(0o755)
    program = folder / "kel-varda"
    program.symlink_to(PYTHON)
    (folder / "daemon").write_text(script)
    (folder / "daemon").chmod(0o644)
    args = (AS_NOBODY if as_nobody else []) + [str(program), "daemon"]
    proc = subprocess.Popen(args, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    started.append(proc.pid)

    def shown() -> bool:
        try:
            return Path(f"/proc/{proc.pid}/cmdline").read_bytes() == (
                str(program).encode() + b"\0daemon\0")
        except OSError:
            return False

    wait_until(shown, f"{program} daemon in the process table")
    return proc.pid


def nobody_workspace(root: Path, port: int | None = None) -> Workspace:
    """A workspace of the unprivileged user: test mode, listening on port (by default where
    nothing is)."""
    ws = Workspace(root)
    ws.write_config(listen_addr=f"127.0.0.1:{port or free_port()}", test_mode=True)
    for d in (ws.dir, ws.home, ws.tmp):
        os.chown(d, NOBODY, NOBODY)
    # Only the process search on the search path: no service manager answers.
    bin_dir = root / "bin"
    bin_dir.mkdir()
    bin_dir.chmod(0o755)
    (bin_dir / "pgrep").symlink_to(PGREP)
    ws.env = dict(HOME=str(ws.home), TMPDIR=str(ws.tmp), LANG="C.UTF-8", PATH=str(bin_dir))
    return ws


def menu_as_nobody(ws: Workspace, script: bytes) -> str:
    out_path = ws.dir.parent / "menu.out"
    with open(out_path, "wb") as out:
        proc = subprocess.run(AS_NOBODY + [str(require_binary())], cwd=ws.dir, env=ws.env,
                              input=script, stdout=out, stderr=subprocess.STDOUT, timeout=60)
    text = out_path.read_bytes().decode("utf-8", "backslashreplace")
    assert proc.returncode == 0, text
    return text


def test_another_users_daemon_is_neither_counted_nor_stopped(place):
    root, started = place
    theirs = stand_in_daemon(root / "theirs", as_nobody=False, started=started)
    ws = nobody_workspace(root)

    out = menu_as_nobody(ws, b"4\n5\n8\n0\n")
    got = replies(out)
    assert panel(out)[0]["后台任务"] == "无后台任务 ❌"
    assert got[0].startswith("\n正在执行: 停止服务\n⚠️  服务未运行\n执行成功: 停止服务\n"), got[0]
    # The restart's stop finds nothing either; its start then fails on the catalogue that
    # test mode requires, before any daemon is started.
    assert got[1].startswith("\n正在执行: 重启服务\n🔄 重启服务...\n⚠️  服务未运行\n🚀 启动服务...\n")
    assert "🛑" not in got[1] and "服务停止失败" not in got[1]
    assert "🔴 服务状态: 未运行\n" in got[2]
    assert all(s["后台任务"] == "无后台任务 ❌" for s in panel(out))
    assert pid_alive(theirs)


def test_own_daemon_of_another_folder_is_still_found_and_stopped(place):
    root, started = place
    theirs = stand_in_daemon(root / "theirs", as_nobody=False, started=started)
    ws = nobody_workspace(root)
    mine = stand_in_daemon(root / "elsewhere", as_nobody=True, started=started)

    out = menu_as_nobody(ws, b"4\n0\n")
    screens = panel(out)
    assert screens[0]["后台任务"] == "仅Web服务运行中⚠️"
    assert replies(out)[0].startswith(
        "\n正在执行: 停止服务\n🛑 停止服务...\n✅ 服务已停止\n执行成功: 停止服务\n")
    assert screens[1]["后台任务"] == "无后台任务 ❌"
    assert not pid_alive(mine)
    assert pid_alive(theirs)


def test_another_users_service_on_the_same_address_is_not_ours(place):
    # Both configurations name one address: the other user's service holds it.
    root, started = place
    port = free_port()
    theirs = stand_in_daemon(root / "theirs", as_nobody=False, started=started,
                             script=SERVER.format(port=port))
    wait_until(lambda: answers(port), "the other user's service to listen")
    ws = nobody_workspace(root, port)

    out = menu_as_nobody(ws, b"4\n8\n0\n")
    first = panel(out)[0]
    assert first["服务状态"] == "端口占用 ⚠️"
    assert first["后台任务"] == "无后台任务 ❌"
    got = replies(out)
    assert got[0].startswith("\n正在执行: 停止服务\n⚠️  服务未运行\n"), got[0]
    assert "🔴 服务状态: 未运行\n" in got[1]
    assert pid_alive(theirs) and answers(port)
