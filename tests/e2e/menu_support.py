"""Running the interactive menu (`kel-varda` without arguments) in end-to-end tests.

The menu runs with a search path of stand-in tools only, so what it finds in the
process table and in the service managers is what the test decides, not whatever
else runs on the machine: `pgrep` answers "nothing found" unless a test says
otherwise, and there is no `launchctl` or `systemctl` (login auto-start off).

Input comes from a pipe (run_menu) or a pseudo-terminal (spawn_menu); every
process is ended by its id.
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pexpect
import pytest

from conftest import Workspace
from daemon_support import require_binary

PROMPT = "请选择操作 (0-9): "
PAUSE = "\n按回车键继续..."
CLEAR = "\033[2J\033[H"
LEAVING = "正在退出管理...\n💡 后台任务将继续运行\n"
EOF_LEAVING = "\n检测到输入结束，正在退出管理...\n💡 后台任务将继续运行\n"
RULE = "=" * 50

ENTRIES = ("  1. 立即生成\n  2. 配置管理\n  3. 启动服务\n  4. 停止服务\n  5. 重启服务\n"
           "  6. 定时管理\n  7. 自启管理\n  8. 服务状态\n  0. 退出管理\n" + "-" * 50 + "\n")

WAIT = 30.0


def stand_in(bin_dir: Path, name: str, script: str) -> Path:
    """Puts an executable shell script called name into bin_dir."""
    bin_dir.mkdir(exist_ok=True)
    path = bin_dir / name
    path.write_text("#!/bin/sh\n" + script, encoding="utf-8")
    path.chmod(0o755)
    return path


def menu_env(ws: Workspace, pgrep_finds: bool = False) -> dict:
    """The workspace's environment with a search path of stand-ins only."""
    bin_dir = ws.dir.parent / "bin"
    stand_in(bin_dir, "pgrep", "exit 0\n" if pgrep_finds else "exit 1\n")
    return dict(ws.env, PATH=str(bin_dir))


def run_menu(ws: Workspace, stdin_data: bytes | None = None, stdin=None, env: dict | None = None,
             timeout: float = 60, on_start=None) -> tuple[int, str]:
    """Runs the menu with input from a pipe (or the given file) until it leaves. Its output
    goes to a file, so a service it starts, which keeps that output, does not hold the test;
    on_start is given the menu's process id (its session's id too)."""
    binary = require_binary()
    out_path = ws.dir.parent / "menu.out"
    old_umask = os.umask(0o022)
    try:
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([str(binary)], cwd=ws.dir, env=env or menu_env(ws),
                                    stdin=subprocess.PIPE if stdin is None else stdin,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    start_new_session=True)
    finally:
        os.umask(old_umask)
    if on_start is not None:
        on_start(proc.pid)
    try:
        proc.communicate(stdin_data if stdin is None else None, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"the menu did not leave within {timeout} s; output: "
                    f"{out_path.read_bytes().decode('utf-8', 'backslashreplace')!r}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out_path.read_bytes().decode("utf-8", "backslashreplace")


def screen(panel: list[str]) -> str:
    """One whole screen with the given six panel lines."""
    return (f"\n{RULE}\n🚀 Kel-Varda 腾讯云 COS 相册工具 v1.0\n{RULE}\n" + "".join(
        line + "\n" for line in panel) + f"{RULE}\n" + ENTRIES + PROMPT)


def replies(out: str) -> list[str]:
    """What the menu wrote after each prompt, up to the next screen or the end."""
    parts = out.split(PROMPT)[1:]
    return [p.split(f"\n{RULE}\n🚀", 1)[0] for p in parts]


PANEL_LINE = re.compile(r"^(├── |└── )(服务状态|后台任务|数据状态|配置状态|COS状态): (.*)$")


def panel(out: str) -> list[dict]:
    """The panel's five status texts of every screen, in order."""
    screens = []
    for line in out.splitlines():
        if line == "📊 系统状态":
            screens.append({})
        m = PANEL_LINE.match(line)
        if m and screens:
            screens[-1][m.group(2)] = m.group(3)
    return screens


class MenuTerminal:
    """The menu on a pseudo-terminal."""

    def __init__(self, ws: Workspace, env: dict | None = None):
        binary = require_binary()
        old_umask = os.umask(0o022)
        try:
            self.child = pexpect.spawn(str(binary), [], cwd=str(ws.dir), env=env or menu_env(ws),
                                       encoding="utf-8", codec_errors="backslashreplace",
                                       timeout=WAIT, dimensions=(50, 200))
        finally:
            os.umask(old_umask)
        self.child.delaybeforesend = None

    def expect(self, text: str, timeout: float = WAIT) -> str:
        """Waits for text; gives everything written before it. The terminal turns each
        line feed into a carriage return and a line feed; both sides are in the menu's own
        form here."""
        self.child.expect_exact(text.replace("\n", "\r\n"), timeout=timeout)
        return self.child.before.replace("\r\n", "\n")

    def prompt(self) -> str:
        return self.expect(PROMPT)

    def send(self, line: str) -> None:
        self.child.sendline(line)

    def wait_exit(self, timeout: float = WAIT) -> tuple[int, str]:
        """Waits for the end; gives the exit status and the rest of the output."""
        self.child.expect(pexpect.EOF, timeout=timeout)
        rest = self.child.before.replace("\r\n", "\n")
        self.child.close()
        return self.child.exitstatus, rest

    def close(self) -> None:
        if self.child.isalive():
            self.child.close(force=True)


@pytest.fixture
def terminals():
    """Starts menus on pseudo-terminals; ends each by its id afterwards."""
    started: list[MenuTerminal] = []

    def start(ws: Workspace, env: dict | None = None) -> MenuTerminal:
        t = MenuTerminal(ws, env)
        started.append(t)
        return t

    try:
        yield start
    finally:
        for t in started:
            t.close()
