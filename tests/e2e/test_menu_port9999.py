"""Service control through the main menu against the real daemon on the fixed address
localhost:9999: start, status, stop, restart, and the refusal to stop while login
auto-start is on. CTest runs this file alone among the users of that port; each test
skips when the port is busy as it starts.

The process search the menu runs is a stand-in that passes everything to the machine's own
`pgrep`, restricted to the sessions of the test's menus: a menu finds and signals the daemon
that it or an earlier menu of the test started, and nothing else that runs on the machine. Nothing else is on the search path but
`ps`; in particular no service manager, so login auto-start is off unless a test says."""

from __future__ import annotations

import os
import shutil

import pytest

from daemon_support import port_9999_free  # noqa: F401
from daemon_support import all_pids
from daemon_support import answers, daemon_args, daemons, end_pid, pid_alive  # noqa: F401
from daemon_support import pid_from_file, wait_until  # noqa: F401
from menu_support import panel, replies, run_menu, stand_in

PORT = 9999


# Every test here needs the service's fixed port to itself.
pytestmark = pytest.mark.usefixtures("port_9999_free")


def session_members(sid: int) -> list[int]:
    pids = []
    for pid in all_pids():
        try:
            if os.getsid(pid) == sid:
                pids.append(pid)
        except OSError:
            pass
    return pids


@pytest.fixture
def menu(ws, daemons):
    """Runs the menu with session-bound process tools; afterwards ends every process left
    in the sessions of the menus it ran (the daemons they started), by id."""
    tools = {}
    for name in ("pgrep", "ps"):
        real = shutil.which(name, path="/usr/bin:/bin")
        if real is None:
            pytest.skip(f"{name} is not installed")
        tools[name] = real
    bin_dir = ws.dir.parent / "bin"
    # Session 0 is pgrep's own, the running menu's; the file lists the earlier menus'.
    known = ws.dir.parent / "sessions"
    known.write_text("\n")
    # Only shell built-ins: the search path holds nothing else.
    stand_in(bin_dir, "pgrep",
             f'read -r sessions < {known}\nexec {tools["pgrep"]} -s "0$sessions" "$@"\n')
    stand_in(bin_dir, "ps", f'exec {tools["ps"]} "$@"\n')
    env = dict(ws.env, PATH=str(bin_dir))
    sessions: list[int] = []
    daemons.watch_home(ws.home)

    def started(pid: int) -> None:
        sessions.append(pid)
        known.write_text("".join(f",{sid}" for sid in sessions) + "\n")

    def run(script: str, **kwargs):
        return run_menu(ws, script.encode(), env=env, on_start=started, **kwargs)

    run.bin_dir = bin_dir
    try:
        yield run
    finally:
        for sid in sessions:
            for pid in session_members(sid):
                end_pid(pid)


@pytest.fixture
def service_ws(ws):
    ws.write_config(listen_addr=f"localhost:{PORT}", test_mode=True)
    ws.list_json.parent.mkdir()
    ws.list_json.write_text("[]")
    return ws


def daemon_pid(ws) -> int:
    pid = wait_until(lambda: pid_from_file(ws.home), "the daemon's scheduler.pid")
    assert daemon_args(pid) is not None, f"{pid} is no kel-varda daemon"
    return pid


def test_start_status_stop_through_the_menu(service_ws, menu):
    ws = service_ws
    rc, out = menu("3\n8\n3\n")
    assert rc == 0
    start, status, again, leave = replies(out)
    assert start.startswith("\n正在执行: 启动服务\n🚀 启动服务...\n")
    assert "✅ 服务启动成功\n📍 访问地址: http://localhost:9999\n" in start
    assert start.endswith("执行成功: 启动服务\n")
    assert "🟢 服务状态: 运行中\n📍 访问地址: http://localhost:9999\n" in status
    assert again == "\n正在执行: 启动服务\n⚠️  服务已在运行中\n执行成功: 启动服务\n"
    assert [p["服务状态"] for p in panel(out)] == ["服务停止 ❌"] + ["运行中 ✅"] * 3
    pid = daemon_pid(ws)
    assert pid_alive(pid)

    # A later menu finds the service and stops it.
    rc, out = menu("4\n8\n")
    assert rc == 0
    stop, status, leave = replies(out)
    assert stop.startswith("\n正在执行: 停止服务\n🛑 停止服务...\n")
    assert "✅ 服务已停止\n" in stop
    assert "🔴 服务状态: 未运行\n" in status
    assert [p["服务状态"] for p in panel(out)] == ["运行中 ✅", "服务停止 ❌", "服务停止 ❌"]
    wait_until(lambda: not pid_alive(pid), f"daemon {pid} to end")
    assert not answers(PORT)

    rc, out = menu("4\n")
    assert replies(out)[0] == "\n正在执行: 停止服务\n⚠️  服务未运行\n执行成功: 停止服务\n"


def test_restart_replaces_the_daemon(service_ws, menu):
    ws = service_ws
    rc, out = menu("3\n")
    first = daemon_pid(ws)
    rc, out = menu("5\n")
    assert rc == 0
    restart = replies(out)[0]
    assert restart.startswith("\n正在执行: 重启服务\n🔄 重启服务...\n🛑 停止服务...\n")
    assert "✅ 服务已停止\n" in restart and "🚀 启动服务...\n" in restart
    assert "✅ 服务启动成功\n" in restart
    wait_until(lambda: not pid_alive(first), f"daemon {first} to end")
    second = wait_until(lambda: (p := pid_from_file(ws.home)) != first and p, "a new daemon")
    assert daemon_args(second) is not None
    assert answers(PORT)


def test_stop_is_refused_while_login_auto_start_is_on(service_ws, menu):
    ws = service_ws
    rc, out = menu("3\n")
    pid = daemon_pid(ws)
    unit = ws.home / ".config" / "systemd" / "user" / "kel-varda.service"
    unit.parent.mkdir(parents=True)
    unit.write_text("[Unit]\n")
    stand_in(menu.bin_dir, "systemctl",
             'test "$*" = "--user is-enabled kel-varda.service" && echo enabled\n')
    rc, out = menu("4\n")
    assert rc == 0
    assert replies(out)[0] == (
        "\n正在执行: 停止服务\n"
        "❌ 无法停止服务\n"
        "🚨 检测到开机自启已启用\n"
        "💡 解决方案：请先关闭开机自启（菜单 7 → 2）\n"
        "执行失败: 无法停止服务：请先关闭开机自启\n")
    assert panel(out)[0]["后台任务"].startswith("开机自启✅, ")
    assert pid_alive(pid) and answers(PORT)
