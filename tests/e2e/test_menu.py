"""The interactive menu, `kel-varda` without arguments: the loop's input rules on
pipes and on a pseudo-terminal, and the status panel drawn on every screen."""

from __future__ import annotations

import contextlib
import os
import time

import pytest

from conftest import Workspace, mode_of
from daemon_support import answers, daemons, free_port, wait_until  # noqa: F401
from menu_support import (CLEAR, EOF_LEAVING, LEAVING, PAUSE, PROMPT, menu_env, panel,
                          replies, run_menu, screen, terminals)  # noqa: F401
from netns_support import VisitorNamespace

OBJECTS = [("photo/a.jpg", 10, "2024-05-03T10:00:00.000Z")]


def quiet_config(ws: Workspace, **overrides):
    """A configuration in test mode on a port where nothing listens: no probe leaves the
    machine and none depends on what else runs on it."""
    values = dict(listen_addr=f"127.0.0.1:{free_port()}", test_mode=True)
    values.update(overrides)
    return ws.write_config(**values)


def write_state(ws: Workspace, scheduled: bool) -> None:
    d = ws.home / ".kel-varda"
    d.mkdir(exist_ok=True)
    (d / "scheduler_state.json").write_text(
        '{\n  "user_stopped": false,\n  "scheduled": %s,\n'
        '  "last_update_time": "2024-05-01T10:00:00Z",\n'
        '  "last_stop_time": "0001-01-01T00:00:00Z",\n'
        '  "last_start_time": "0001-01-01T00:00:00Z"\n}' % ("true" if scheduled else "false"))


def local_minute(path) -> str:
    return time.strftime("%Y-%m-%d %H:%M", time.localtime(path.stat().st_mtime))


# --------------------------------------------------------------------------
# Input from a pipe
# --------------------------------------------------------------------------


def test_scripted_choices_run_in_order_without_clearing_or_pausing(ws):
    quiet_config(ws)
    ws.list_json.parent.mkdir()
    ws.list_json.write_text("[" + " " * 2046 + "]")
    rc, out = run_menu(ws, b"8\n0\n")
    assert rc == 0
    first = screen([
        "📊 系统状态",
        "├── 服务状态: 服务停止 ❌",
        "├── 后台任务: 无后台任务 ❌",
        "├── 数据状态: 就绪 ✅ (文件: data/list.json, 大小: 2.0KB)",
        f"├── 配置状态: 正常 ✅ (最后更新: {local_minute(ws.config)})",
        "└── COS状态: 测试模式 🧪",
    ])
    assert out.startswith(first)
    assert out.count(first) == 2
    assert out.count("正在执行: 服务状态") == 1
    assert out.count("执行成功: 服务状态") == 1
    assert CLEAR not in out and "按回车键继续" not in out
    assert replies(out)[-1] == LEAVING
    assert out.endswith(PROMPT + LEAVING)


@pytest.mark.parametrize("line, reply", [
    (" 8 ", "\n正在执行: 服务状态\n"),
    ("+8", "\n正在执行: 服务状态\n"),
    ("08", "\n正在执行: 服务状态\n"),
    ("\t8\u3000", "\n正在执行: 服务状态\n"),
    ("00", "无效选项: 0\n"),
    ("-0", "无效选项: 0\n"),
    ("9", "无效选项: 9\n"),
    ("-1", "无效选项: -1\n"),
    ("-9223372036854775808", "无效选项: -9223372036854775808\n"),
    ("9223372036854775808", "无效输入，请输入数字\n"),
    ("abc", "无效输入，请输入数字\n"),
    ("1.5", "无效输入，请输入数字\n"),
    ("8 8", "无效输入，请输入数字\n"),
    ("+", "无效输入，请输入数字\n"),
    ("", ""),
])
def test_choice_forms(ws, line, reply):
    quiet_config(ws)
    rc, out = run_menu(ws, (line + "\n0\n").encode())
    assert rc == 0
    got = replies(out)
    assert len(got) == 2, out
    assert got[0].startswith(reply) if reply.startswith("\n正在执行") else got[0] == reply
    assert got[1] == LEAVING


@pytest.mark.parametrize("data", [b"", b"8"], ids=["nothing", "unterminated-choice"])
def test_end_of_input_at_the_prompt_leaves(ws, data):
    quiet_config(ws)
    rc, out = run_menu(ws, data)
    assert rc == 0
    assert replies(out) == [LEAVING]


def test_unreadable_input_ends_the_menu_after_three_failures(ws):
    quiet_config(ws)
    fd = os.open(ws.dir, os.O_RDONLY)
    try:
        rc, out = run_menu(ws, stdin=fd)
    finally:
        os.close(fd)
    assert rc == 0
    failure = "输入错误: read: Is a directory\n"
    assert replies(out) == [failure, failure, failure + LEAVING]


def test_failed_entry_is_reported_and_the_menu_goes_on(ws):
    # The catalogue build fails (test mode without a catalogue): the menu says so and the
    # next choice is still read.
    quiet_config(ws)
    rc, out = run_menu(ws, b"1\n9\n0\n")
    assert rc == 0
    got = replies(out)
    assert got[0].startswith("\n正在执行: 立即生成\n")
    assert "\n执行失败: " in got[0]
    assert got[1:] == ["无效选项: 9\n", LEAVING]


# --------------------------------------------------------------------------
# The status panel
# --------------------------------------------------------------------------


def test_first_run_writes_a_private_default_configuration(ws, tmp_path):
    rc, out = run_menu(ws, b"\n")
    assert rc == 0
    assert ("🔧 检测到配置文件缺失，正在自动生成...\n"
            "✅ 已自动生成配置文件: config/config.toml\n"
            "💡 请编辑配置文件，填入您的腾讯云 COS 凭据后重新运行程序\n"
            "├── 配置状态: 已生成 ✅\n"
            "└── COS状态: 配置错误 ❌\n") in out
    assert out.count("🔧 检测到配置文件缺失") == 1
    screens = panel(out)
    assert len(screens) == 2
    assert screens[1]["配置状态"] == f"正常 ✅ (最后更新: {local_minute(ws.config)})"
    assert screens[1]["COS状态"] == "配置错误 ❌"
    assert screens[0]["数据状态"] == "需生成 ❌"
    assert mode_of(ws.config) == 0o600
    # The same text as the command's own default file.
    (tmp_path / "other").mkdir()
    other = Workspace(tmp_path / "other")
    assert other.run().returncode == 0
    assert ws.config.read_bytes() == other.config.read_bytes()


@pytest.mark.parametrize("content, want", [
    ("", "数据为空 ⚠️"),
    ("[{\"key\": ", "格式错误 ❌"),
    ("[" + " " * 1048573 + "]", "就绪 ✅ (文件: data/list.json, 大小: 1024.0KB)"),
    ("[" + " " * 1048574 + "]", "就绪 ✅ (文件: data/list.json, 大小: 1.0MB)"),
], ids=["empty", "not-json", "just-below-1MB", "1MB"])
def test_data_status(ws, content, want):
    quiet_config(ws)
    ws.list_json.parent.mkdir()
    ws.list_json.write_text(content)
    rc, out = run_menu(ws, b"0\n")
    assert rc == 0
    assert panel(out)[0]["数据状态"] == want


def test_panel_and_status_screen_probe_the_configured_address_and_base_path(ws, daemons):
    port = free_port()
    ws.write_config(listen_addr=f"127.0.0.1:{port}", base_path="/gallery/", test_mode=True)
    ws.list_json.parent.mkdir()
    ws.list_json.write_text("[]")
    write_state(ws, scheduled=False)
    daemons.serving(port)
    rc, out = run_menu(ws, b"8\n0\n")
    assert rc == 0
    first = panel(out)[0]
    assert first["服务状态"] == "运行中 ✅"
    assert first["后台任务"] == "仅Web服务运行中⚠️"
    assert f"🟢 服务状态: 运行中\n📍 访问地址: http://127.0.0.1:{port}\n" in replies(out)[0]

    write_state(ws, scheduled=True)
    rc, out = run_menu(ws, b"0\n")
    assert panel(out)[0]["后台任务"] == "定时任务运行中✅"

    # The same service seen through another address is not there.
    ws.write_config(listen_addr=f"127.0.0.1:{free_port()}", base_path="/gallery/",
                    test_mode=True)
    rc, out = run_menu(ws, b"8\n0\n")
    assert panel(out)[0]["服务状态"] == "服务停止 ❌"
    assert panel(out)[0]["后台任务"] == "定时任务已配置❌"
    assert "🔴 服务状态: 未运行\n" in replies(out)[0]


@pytest.mark.parametrize("where", ["network address", "IPv6 loopback"])
def test_panel_probe_is_answered_wherever_the_service_listens(ws, daemons, where):
    # On one of the machine's network addresses the probe arrives as any other machine's
    # request would, and shows the share key as a visitor's browser does; on [::1] it names
    # the host the way a Host field must.
    with contextlib.ExitStack() as stack:
        if where == "network address":
            host = stack.enter_context(VisitorNamespace()).host_addr
            listen = host
        else:
            host, listen = "::1", "[::1]"
        port = free_port()
        ws.write_config(listen_addr=f"{listen}:{port}", test_mode=True)
        ws.list_json.parent.mkdir()
        ws.list_json.write_text("[]")
        d = daemons.start()
        wait_until(lambda: answers(port, host) or d.proc.poll() is not None,
                   f"the daemon on {listen}:{port}")
        rc, out = run_menu(ws, b"0\n")
        assert rc == 0
        assert panel(out)[0]["服务状态"] == "运行中 ✅"


def test_background_line_counts_a_daemon_found_in_the_process_table(ws):
    quiet_config(ws)
    rc, out = run_menu(ws, b"0\n", env=menu_env(ws, pgrep_finds=True))
    assert rc == 0
    assert panel(out)[0]["后台任务"] == "仅Web服务运行中⚠️"
    assert panel(out)[0]["服务状态"] == "服务停止 ❌"


@pytest.mark.parametrize("mode, want", [("normal", "连接正常 ✅"), ("deny-list", "连接失败 ❌")])
def test_cos_line(ws, cos, mode, want):
    cos.set_objects(OBJECTS)
    cos.mode = mode
    quiet_config(ws, bucket_url=cos.url, test_mode=False)
    rc, out = run_menu(ws, b"0\n")
    assert rc == 0
    assert panel(out)[0]["COS状态"] == want


def test_unanswering_bucket_neither_holds_the_screen_nor_the_next(ws, cos, terminals):
    cos.mode = "hang"
    quiet_config(ws, bucket_url=cos.url, test_mode=False)
    term = terminals(ws)
    # The bucket never answers while the emulator runs: waiting for it would never end.
    first = term.prompt()
    assert "└── COS状态: 检测中... ⏳\n" in first
    for _ in range(3):
        term.send("")
        again = term.prompt()
        assert "└── COS状态: 检测中... ⏳\n" in again
    # However often the screen is drawn, the one test still outstanding is waited for again
    # rather than another one started.
    assert len(cos.requests) == 1
    term.send("0")
    rc, rest = term.wait_exit()
    assert rc == 0
    assert rest.endswith(LEAVING)


# --------------------------------------------------------------------------
# On a terminal: clearing and the pause
# --------------------------------------------------------------------------


def test_terminal_screens_are_cleared_and_actions_pause(ws, terminals):
    quiet_config(ws)
    term = terminals(ws)
    first = term.prompt()
    assert first.startswith(CLEAR + "\n" + "=" * 50)
    term.send("9")
    assert term.expect(PAUSE).endswith("无效选项: 9\n")
    term.send("")
    assert term.prompt().startswith("\n" + CLEAR + "\n")
    # Input that is no number goes straight to the next screen.
    term.send("abc")
    before = term.prompt()
    assert "无效输入，请输入数字\n" + CLEAR in before
    assert "按回车键继续" not in before
    term.send("0")
    rc, rest = term.wait_exit()
    assert rc == 0
    assert rest.endswith(LEAVING)


@pytest.mark.parametrize("answer, leaves", [
    ("Q", True), ("quit", True), ("  QUIT ", True), ("exit", False), ("", False),
])
def test_pause_answers(ws, terminals, answer, leaves):
    quiet_config(ws)
    term = terminals(ws)
    term.prompt()
    term.send("9")
    term.expect(PAUSE)
    term.send(answer)
    if leaves:
        rc, rest = term.wait_exit()
        assert rc == 0
        assert rest.endswith("\n" + LEAVING)
    else:
        term.prompt()
        term.send("0")
        assert term.wait_exit()[0] == 0


def test_end_of_input_in_the_pause_and_at_the_prompt(ws, terminals):
    quiet_config(ws)
    term = terminals(ws)
    term.prompt()
    term.send("9")
    term.expect(PAUSE)
    term.child.sendeof()
    rc, rest = term.wait_exit()
    assert rc == 0
    assert rest.endswith(EOF_LEAVING)

    term = terminals(ws)
    term.prompt()
    term.child.sendeof()
    rc, rest = term.wait_exit()
    assert rc == 0
    assert rest.endswith(LEAVING) and not rest.endswith(EOF_LEAVING)
