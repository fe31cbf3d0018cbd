"""`kel-varda daemon` as a process: start and stop, its output and daemon.log,
a missing configuration or catalogue, the web server switched off or unable
to listen, `start-server`, and a failing daily rebuild."""

from __future__ import annotations

import json
import os
import re
import signal
import socket
import subprocess

import pytest

from conftest import LIST_PATH, mode_of
from daemon_support import process_cwd
from daemon_support import (START_LINE, STOP_LINES, Conn, answers, daemon_args, daemons,  # noqa: F401
                            end_pid, fetch, free_port, make_install, own_messages, pid_from_file,
                            require_binary, run_detached_ok, run_scheduler_once,
                            scheduler_entries, wait_until)

OBJECTS = [
    ("photo/2024/a.jpg", 10, "2024-05-03T10:00:00.000Z"),
    ("photo/2024/b.png", 20, "2024-05-02T10:00:00.000Z"),
    ("photo/c.heic", 30, "2024-05-01T10:00:00.000Z"),
    ("photo/2024/", 0, "2024-05-01T10:00:00.000Z"),
]
CATALOGUE = '[\n  {\n    "key": "photo/old.jpg"\n  }\n]'


def configure(ws, cos, catalogue: str | None = CATALOGUE, **overrides) -> int:
    """Configuration on a free port, and the catalogue (None: none); gives the port."""
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}", **overrides)
    if catalogue is not None:
        ws.list_json.parent.mkdir(exist_ok=True)
        ws.list_json.write_text(catalogue, encoding="utf-8")
    return port


def web_lines(port: int, base: str = "/") -> str:
    """What the daemon and then the server print when the web server starts."""
    return (f"✅ Web服务器启动成功\n📍 访问地址: http://127.0.0.1:{port}{base}\n"
            f"🌐 Web服务器启动成功！\n📍 访问地址: http://127.0.0.1:{port}{base}\n"
            "💡 提示: 使用 Ctrl+C 停止服务器\n🔒 安全模式已启用：路径验证、安全头、请求限制\n")


def build_lines(cos, count: int) -> str:
    return ("🔗 正在连接腾讯云COS生成图片列表...\n"
            f"使用基础 URL: {cos.url}/\n扫描前缀: photo/\n"
            f"✅ 成功生成: 已将 {count} 条文件信息写入 {LIST_PATH}\n")


def in_order(messages: list[str], wanted: list[str]) -> bool:
    """True when wanted are messages (or prefixes of them) in this order."""
    i = 0
    for m in messages:
        if i < len(wanted) and m.startswith(wanted[i]):
            i += 1
    return i == len(wanted)


def start_server(ws, name: str = "start-server") -> tuple[int, str]:
    return run_detached_ok([str(require_binary()), "start-server"], ws.dir, ws.env,
                           ws.dir.parent / f"{name}.out")


# --------------------------------------------------------------------------
# Start and stop
# --------------------------------------------------------------------------


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_start_serve_and_stop_on_signal(ws, cos, daemons, sig):
    port = configure(ws, cos)
    d = daemons.serving(port)
    d.wait_pid_file()
    assert fetch(port, "/health").status == 200

    assert d.stop(sig) == 0, d.describe()
    assert d.stdout() == START_LINE + web_lines(port) + STOP_LINES
    assert d.stderr() == ""
    assert d.log_messages() == ["Daemon 启动", "Web服务器启动", "Daemon 收到停止信号",
                                "Daemon 已停止"]
    data_dir = ws.home / ".kel-varda"
    assert (mode_of(data_dir), mode_of(d.log_path)) == (0o755, 0o644)
    # The scheduler is not told to stop: its pid file stays and it logs no exit.
    assert (data_dir / "scheduler.pid").read_text() == str(d.pid)
    scheduler_log = own_messages((data_dir / "scheduler.log").read_text())
    assert scheduler_log == ["定时任务守护进程开始运行"]


def test_daemon_log_grows_across_runs(ws, cos, daemons):
    port = configure(ws, cos)
    for _ in range(2):
        d = daemons.serving(port)
        assert d.stop() == 0
    assert d.log_messages() == ["Daemon 启动", "Web服务器启动", "Daemon 收到停止信号",
                                "Daemon 已停止"] * 2


def test_fresh_install_has_the_daily_task_on(ws, cos, daemons):
    port = configure(ws, cos)
    d = daemons.serving(port)
    state = ws.home / ".kel-varda" / "scheduler_state.json"
    lines = state.read_text(encoding="utf-8").split("\n")
    assert lines[:3] == ["{", '  "user_stopped": false,', '  "scheduled": true,']
    assert re.fullmatch(r'  "last_update_time": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d'
                        r'(Z|[+-]\d\d:\d\d)",', lines[3])
    assert lines[4:] == ['  "last_stop_time": "0001-01-01T00:00:00Z",',
                         '  "last_start_time": "0001-01-01T00:00:00Z"', "}"]
    assert mode_of(state) == 0o644
    assert d.stop() == 0


@pytest.mark.parametrize("content", ['{\n  "scheduled": false\n}', "", "not json at all"],
                         ids=["switched-off", "empty", "garbage"])
def test_existing_state_file_is_never_changed(ws, cos, daemons, content):
    port = configure(ws, cos)
    state = ws.home / ".kel-varda" / "scheduler_state.json"
    state.parent.mkdir(parents=True)
    state.write_text(content, encoding="utf-8")
    os.chmod(state, 0o600)
    before = os.stat(state)
    d = daemons.serving(port)
    d.wait_pid_file()
    after = os.stat(state)
    assert state.read_text(encoding="utf-8") == content
    assert (after.st_ino, after.st_mtime_ns, mode_of(state)) == (before.st_ino, before.st_mtime_ns,
                                                                 0o600)
    assert d.stop() == 0


def test_missing_configuration(ws, run):
    result = run("daemon", timeout=30)
    assert result.returncode == 1
    assert result.stdout == (START_LINE + "❌ 配置文件不存在: config/config.toml\n"
                             "💡 提示: 请先运行'立即生成'来创建默认配置\n"
                             "❌ 配置检查失败: 配置文件不存在\n")
    assert not (ws.home / ".kel-varda").exists()


def test_web_server_switched_off(ws, cos, daemons):
    port = configure(ws, cos, enable_web_server=False)
    d = daemons.start()
    d.wait_log("Web服务器未启用")
    d.wait_pid_file()  # the scheduler runs all the same
    assert d.stdout() == START_LINE + "❌ 配置文件中未启用Web服务器\n"
    assert not answers(port)
    assert d.running
    assert d.stop() == 0
    assert d.log_messages() == ["Daemon 启动", "Web服务器未启用", "Daemon 收到停止信号",
                                "Daemon 已停止"]


def test_unloadable_configuration_leaves_the_scheduler_running(ws, cos, daemons):
    port = configure(ws, cos, region="")
    d = daemons.start()
    d.wait_log("加载配置失败: ")
    d.wait_pid_file()
    assert not answers(port)
    assert d.running
    assert d.stop() == 0
    assert d.stdout() == START_LINE + STOP_LINES


def test_missing_catalogue_is_built_at_start(ws, cos, daemons):
    cos.set_objects(OBJECTS)
    port = configure(ws, cos, catalogue=None)
    d = daemons.serving(port)
    messages = d.log_messages()
    assert in_order(messages, ["Daemon 启动", "数据文件不存在: data/list.json，尝试生成",
                               "开始生成图片列表", "成功生成 3 条文件信息", "Web服务器启动"]), messages
    records = json.loads(ws.list_json.read_bytes())
    assert [r["key"] for r in records] == ["photo/2024/a.jpg", "photo/2024/b.png", "photo/c.heic"]
    assert fetch(port, "/list.json").body == ws.list_json.read_bytes()
    assert d.stdout() == START_LINE + build_lines(cos, 3) + web_lines(port)


@pytest.mark.parametrize("mode, overrides, reason", [
    ("deny-list", {}, "遍历COS对象失败: 获取 COS 对象列表失败: "),
    ("deny-head", {"check_connection": True}, "COS连接检查失败: COS连接测试失败: COS连接失败: "),
    ("normal", {"test_mode": True}, "测试模式：找不到数据文件 data/list.json"),
], ids=["listing refused", "connection check fails", "test mode"])
def test_failing_catalogue_build_at_start_means_no_server(ws, cos, daemons, mode, overrides,
                                                          reason):
    cos.mode = mode
    port = configure(ws, cos, catalogue=None, **overrides)
    d = daemons.start()
    d.wait_log("生成数据失败: ")
    d.wait_pid_file()
    messages = d.log_messages()
    error = next(m for m in messages if m.startswith("生成数据失败: "))[len("生成数据失败: "):]
    assert error.startswith(reason), error
    assert in_order(messages, ["Daemon 启动", "数据文件不存在: data/list.json，尝试生成",
                               "生成数据失败: "]), messages
    assert "Web服务器启动" not in messages
    assert f"⚠️  数据文件生成失败: {error}\n" in d.stdout()
    assert "Web服务器启动成功" not in d.stdout()
    assert not answers(port)
    assert not ws.list_json.exists()
    assert d.running


def test_port_already_in_use(ws, cos, daemons):
    port = configure(ws, cos)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        d = daemons.start()
        assert d.wait_exit() == 1, d.describe()
    assert d.stdout() == START_LINE + web_lines(port)
    messages = d.log_messages()
    assert messages[:2] == ["Daemon 启动", "Web服务器启动"], messages
    assert re.fullmatch(rf"listen tcp 127\.0\.0\.1:{port}: .*address already in use",
                        messages[-1], re.IGNORECASE), messages


@pytest.mark.parametrize("addr", ["127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:0",
                                  "127.0.0.1:+80", "127.0.0.1:8o80"])
def test_port_outside_the_valid_range_is_a_listen_failure(ws, cos, daemons, addr):
    # Such a port must not wrap round or be half read into some other port that then
    # listens while the banner announces this one.
    configure(ws, cos)
    ws.write_config(cos, listen_addr=addr)
    d = daemons.start()
    assert d.wait_exit() == 1, d.describe()
    assert d.stdout() == START_LINE + (
        f"✅ Web服务器启动成功\n📍 访问地址: http://{addr}/\n"
        f"🌐 Web服务器启动成功！\n📍 访问地址: http://{addr}/\n"
        "💡 提示: 使用 Ctrl+C 停止服务器\n🔒 安全模式已启用：路径验证、安全头、请求限制\n")
    messages = d.log_messages()
    assert messages[:2] == ["Daemon 启动", "Web服务器启动"], messages
    assert messages[-1] == f"listen tcp {addr}: invalid port", messages


def test_second_daemon_on_the_same_address_ends_and_the_first_goes_on(ws, cos, daemons):
    port = configure(ws, cos)
    first = daemons.serving(port)
    second = daemons.start()
    assert second.wait_exit() == 1, second.describe()
    assert re.fullmatch(rf"listen tcp 127\.0\.0\.1:{port}: .*address already in use",
                        first.log_messages()[-1], re.IGNORECASE)
    assert first.running
    assert fetch(port, "/health").status == 200


def test_stop_signal_while_a_health_check_waits_on_the_bucket(ws, cos, daemons):
    cos.mode, cos.delay = "slow", 120
    port = configure(ws, cos, check_connection=True)
    d = daemons.serving(port)
    with Conn(port) as c:
        c.send(c.request_bytes("GET", "/health"))
        wait_until(lambda: cos.requests, "the health check to reach the bucket")
        assert d.stop(signal.SIGTERM) == 0, d.describe()
        assert c.closed_by_peer()
    assert d.stdout().endswith(STOP_LINES)
    assert d.log_messages()[-2:] == ["Daemon 收到停止信号", "Daemon 已停止"]


# --------------------------------------------------------------------------
# start-server
# --------------------------------------------------------------------------


def _started_daemon(ws) -> int:
    pid = wait_until(lambda: pid_from_file(ws.home), "the started daemon's scheduler.pid")
    args = daemon_args(pid)
    assert args is not None and args[1:] == ["daemon"], args
    assert os.path.realpath(args[0]) == os.path.realpath(require_binary())
    assert os.getpgid(pid) == pid  # a process group of its own
    assert process_cwd(pid) == os.path.realpath(ws.dir)
    return pid


def test_start_server_starts_a_daemon_in_the_background(ws, cos, daemons):
    port = configure(ws, cos)
    rc, out = start_server(ws)
    assert rc == 0, out
    # The daemon shares the output it was started with, so its own lines follow.
    assert out.startswith("🚀 正在后台启动服务...\n"), out
    assert f"✅ Web服务器已启动: http://127.0.0.1:{port}/\n" in out
    _started_daemon(ws)
    assert fetch(port, "/list.json").body == CATALOGUE.encode()


def test_start_server_does_not_signal_a_stranger_named_in_the_pid_file(ws, cos, daemons):
    port = configure(ws, cos)
    stranger = subprocess.Popen(["sleep", "300"])
    try:
        (ws.home / ".kel-varda").mkdir()
        (ws.home / ".kel-varda" / "scheduler.pid").write_text(str(stranger.pid))
        rc, out = start_server(ws)
        assert rc == 0, out
        assert out.startswith("🚀 正在后台启动服务...\n"), out
        assert stranger.poll() is None
        wait_until(lambda: pid_from_file(ws.home) not in (None, stranger.pid),
                   "the new daemon's scheduler.pid")
        _started_daemon(ws)
        assert answers(port)
    finally:
        end_pid(stranger.pid)
        stranger.wait()


def test_start_server_wakes_a_daemon_whose_server_failed(ws, cos, daemons):
    cos.set_objects(OBJECTS)
    cos.mode = "deny-list"
    port = configure(ws, cos, catalogue=None)
    d = daemons.start()
    d.wait_log("生成数据失败: ")
    d.wait_pid_file()
    cos.mode = "normal"

    rc, out = start_server(ws)
    assert rc == 0, (out, d.describe())
    assert out == (f"🔄 后台服务正在运行 (PID: {d.pid})，请求其启动Web服务器...\n"
                   f"✅ Web服务器已启动: http://127.0.0.1:{port}/\n")
    messages = d.log_messages()
    assert in_order(messages, ["生成数据失败: ", "收到启动Web服务器请求",
                               "数据文件不存在: data/list.json，尝试生成", "开始生成图片列表",
                               "成功生成 3 条文件信息", "Web服务器启动"]), messages
    assert len(json.loads(fetch(port, "/list.json").body)) == 3
    assert d.running and pid_from_file(ws.home) == d.pid

    # Once the address answers, start-server has nothing to do.
    rc, out = start_server(ws, "again")
    assert (rc, out) == (0, f"✅ Web服务器已在运行: http://127.0.0.1:{port}/\n")
    assert d.log_messages()[len(messages):] == []


def test_start_server_gives_up_when_the_server_does_not_come(ws, cos, daemons):
    cos.mode = "deny-list"
    port = configure(ws, cos, catalogue=None)
    d = daemons.start()
    d.wait_log("生成数据失败: ")
    d.wait_pid_file()
    rc, out = start_server(ws)
    assert rc == 1
    assert out == (f"🔄 后台服务正在运行 (PID: {d.pid})，请求其启动Web服务器...\n"
                   f"❌ Web服务器未能在10秒内启动，请查看日志: {ws.home}/.kel-varda/daemon.log\n")
    assert len([m for m in d.log_messages() if m.startswith("生成数据失败: ")]) == 2
    assert d.running and not answers(port)


@pytest.mark.parametrize("setup, expected", [
    ("web server off", "❌ 配置文件中未启用Web服务器\n"),
    ("no configuration", "❌ 加载配置失败: "),
])
def test_start_server_refuses(ws, cos, daemons, setup, expected):
    if setup == "web server off":
        configure(ws, cos, enable_web_server=False)
    rc, out = start_server(ws)
    assert rc == 1
    assert out.startswith(expected) and out.endswith("\n"), out
    assert not (ws.home / ".kel-varda" / "scheduler.pid").exists()


# --------------------------------------------------------------------------
# The daily rebuild
# --------------------------------------------------------------------------


def test_failing_daily_rebuild_skips_the_server_step(ws, cos):
    cos.mode = "deny-list"
    inst = make_install(ws, cos)
    rc, out = run_scheduler_once(ws, inst)
    assert rc == 0
    failure = "数据生成失败: exit status 1"
    assert out == f"🔄 开始执行定时任务...\n❌ 定时任务执行失败: {failure}\n"
    entries = scheduler_entries(inst.log())
    own = [m for kind, m in entries if kind == "log"]
    assert own == ["=== 定时任务开始执行 ===", "开始执行命令: generate-data", "执行数据生成任务",
                   f"❌ 执行命令失败: {failure}"]
    # The child's own output stands between the scheduler's lines.
    child = [line for kind, line in entries if kind == "out"]
    assert entries.index(("out", child[0])) == 3
    assert any(line.startswith("❌ 遍历 COS 对象失败: ") for line in child), child
    assert not ws.list_json.exists()
    assert sorted(p.name for p in inst.dir.iterdir()) == ["kel-varda"]
