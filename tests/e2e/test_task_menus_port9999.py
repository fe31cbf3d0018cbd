"""The daily-task (entry 6) and auto-start (entry 7) sub-menus, driven through
the real menu on a pipe. Whether the service runs is decided by stand-in process
tools on PATH, so these tests need port 9999 free: a server there would count
as a running service."""

from __future__ import annotations

import json
from pathlib import Path

import pytest

from conftest import REPO
from daemon_support import port_9999_free  # noqa: F401
from test_config_menu import only_on_path, tool

STANDINS = REPO / "tests" / "support" / "standins"


# Every test here needs the service's fixed port to itself.
pytestmark = pytest.mark.usefixtures("port_9999_free")


@pytest.fixture
def bin_dir(ws, tmp_path) -> Path:
    d = tmp_path / "bin"
    only_on_path(ws, d)
    ws.env["KV_STANDIN_STATE"] = str(tmp_path / "standin")
    return d


def service_running(bin_dir: Path) -> None:
    """Every process search finds a daemon."""
    tool(bin_dir, "pgrep", "echo 4242\nexit 0\n")


def state_file(ws) -> Path:
    return ws.home / ".kel-varda" / "scheduler_state.json"


def write_state(ws, scheduled: bool) -> None:
    state_file(ws).parent.mkdir(parents=True, exist_ok=True)
    state_file(ws).write_text(
        '{\n  "user_stopped": false,\n  "scheduled": %s,\n'
        '  "last_update_time": "2026-01-02T03:04:05Z",\n'
        '  "last_stop_time": "0001-01-01T00:00:00Z",\n'
        '  "last_start_time": "0001-01-01T00:00:00Z"\n}' % ("true" if scheduled else "false"))


def test_daily_task_needs_the_service(ws, write_config, bin_dir):
    write_config(test_mode=True)
    r = ws.run((), input="6\n1\n0\n", timeout=60)
    out = r.stdout
    assert "⏰ 定时任务管理\n" + "=" * 40 + "\n每天凌晨3点自动生成图片索引\n\n" in out
    assert "⚠️  服务未运行，定时任务不可用\n💡 请先启动服务（菜单 3）\n执行成功: 定时管理\n" in out
    assert "请选择操作 (0-3)" not in out
    # "1" was read by the main menu, not by the sub-menu.
    assert "正在执行: 立即生成" in out


@pytest.mark.parametrize("script, before, lines, after", [
    ("1", None, ["✅ 定时任务已启用", "📅 将在每天凌晨3:00自动生成图片索引",
                 "📝 已通知daemon重新加载配置"], True),
    ("1", True, ["⚠️  定时任务已经启用"], True),
    ("2", True, ["✅ 定时任务已禁用", "📝 已通知daemon重新加载配置"], False),
    (" 2 ", False, ["⚠️  定时任务已经禁用"], False),
    ("3", False, ["✅ 定时任务已重启", "📝 已通知daemon重新加载配置"], True),
    ("q", True, ["返回主菜单..."], True),
    ("Q", True, ["❌ 无效选项"], True),
    ("", None, ["❌ 无效选项"], None),
])
def test_daily_task_switch(ws, write_config, bin_dir, script, before, lines, after):
    write_config(test_mode=True)
    service_running(bin_dir)
    if before is not None:
        write_state(ws, before)
    r = ws.run((), input=f"6\n{script}\n0\n", timeout=60)
    out = r.stdout
    assert "✅ 服务运行中，定时任务可用\n" in out
    want_status = "当前状态: ✅ 定时任务已启用\n" if before else "当前状态: ❌ 定时任务已禁用\n"
    assert want_status in out
    assert "\n1. 开启定时任务\n2. 关闭定时任务\n3. 重启定时任务\n0. 返回主菜单\n" in out
    assert "请选择操作 (0-3): " + "".join(l + "\n" for l in lines) + "执行成功: 定时管理\n" in out
    if after is None:
        assert not state_file(ws).exists()
    else:
        assert json.loads(state_file(ws).read_text())["scheduled"] is after


def test_daily_task_end_of_input_is_an_error(ws, write_config, bin_dir):
    write_config(test_mode=True)
    service_running(bin_dir)
    r = ws.run((), input="6\n1", timeout=60)
    assert "请选择操作 (0-3): 执行失败: EOF\n" in r.stdout
    assert not state_file(ws).exists()


def unit_file(ws) -> Path:
    return ws.home / ".config" / "systemd" / "user" / "kel-varda.service"


def test_auto_start_with_systemd(ws, write_config, bin_dir, tmp_path):
    write_config(test_mode=True)
    (bin_dir / "systemctl").symlink_to(STANDINS / "systemctl")

    r = ws.run((), input="7\n1\n0\n", timeout=60)
    out = r.stdout
    assert "🚀 自启管理\n" + "=" * 40 + "\n开机自动启动kel-varda服务\n\n" in out
    assert "当前状态: ❌ 自启已禁用\n\n1. 开启自启\n2. 关闭自启\n0. 返回主菜单\n" in out
    assert ("请选择操作 (0-2): ✅ 自启已启用\n🔄 开机后将自动启动服务\n"
            f"📂 服务运行目录: {ws.dir}\n执行成功: 自启管理\n") in out
    unit = unit_file(ws).read_text()
    assert "daemon" in unit and "WantedBy=default.target" in unit
    calls = (tmp_path / "standin" / "calls").read_text()
    assert "systemctl --user enable kel-varda.service" in calls

    # On now: the service may not be stopped, and the menu offers to switch it off.
    r = ws.run((), input="7\n1\n4\n7\n2\n0\n", timeout=60)
    out = r.stdout
    assert "当前状态: ✅ 自启已启用\n开机后将自动启动服务\n" in out
    assert "⚠️  自启已经启用\n" in out
    assert "✅ 自启已禁用\n" in out
    assert not unit_file(ws).exists()


def test_auto_start_unsupported_without_a_service_manager(ws, write_config, bin_dir):
    write_config(test_mode=True)
    r = ws.run((), input="7\n1\n7\n2\n7\n01\n0\n", timeout=60)
    out = r.stdout
    assert "❌ 启用自启失败: 当前系统不支持开机自启\n" in out
    assert "⚠️  自启已经禁用\n" in out
    assert "❌ 无效选项\n" in out
