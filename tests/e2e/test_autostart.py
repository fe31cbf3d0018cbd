"""Login auto-start (main-menu entry 7) with systemd: the unit runs the daemon in the
folder that holds the configuration, and a program path that the unit cannot carry is
refused before anything is written.

The program is a copy of the executable in a folder of the test's own, so where it
lives and what its folder holds is the test's to decide; a stand-in systemctl records
what it is asked, and a stand-in pgrep finds no service."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import REPO
from daemon_support import free_port, require_binary

STANDINS = REPO / "tests" / "support" / "standins"
ENABLED = "✅ 自启已启用\n🔄 开机后将自动启动服务\n"


@pytest.fixture
def setup(ws, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "systemctl").symlink_to(STANDINS / "systemctl")
    (bin_dir / "pgrep").write_text("#!/bin/sh\nexit 1\n")
    (bin_dir / "pgrep").chmod(0o755)
    ws.env["PATH"] = str(bin_dir)
    ws.env["KV_STANDIN_STATE"] = str(tmp_path / "standin")
    ws.write_config(listen_addr=f"127.0.0.1:{free_port()}", test_mode=True)

    def install(folder_name: str) -> Path:
        folder = tmp_path / "apps" / folder_name
        folder.mkdir(parents=True)
        program = folder / "kel-varda"
        shutil.copy2(require_binary(), program)
        return program

    return install


def enable(ws, program: Path) -> str:
    proc = subprocess.run([str(program)], cwd=ws.dir, env=ws.env, input=b"7\n1\n0\n",
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    out = proc.stdout.decode("utf-8", "backslashreplace")
    assert proc.returncode == 0, out
    return out


def unit_file(ws) -> Path:
    return ws.home / ".config" / "systemd" / "user" / "kel-varda.service"


def unit_settings(ws) -> dict:
    lines = unit_file(ws).read_text(encoding="utf-8").splitlines()
    return dict(line.split("=", 1) for line in lines if "=" in line)


def test_the_service_runs_where_the_configuration_is(ws, setup):
    # The program elsewhere, without a configuration beside it: the current folder's.
    program = setup("build")
    out = enable(ws, program)
    assert f"请选择操作 (0-2): {ENABLED}📂 服务运行目录: {ws.dir}\n执行成功: 自启管理\n" in out
    unit = unit_settings(ws)
    assert unit["ExecStart"] == f'"{program}" daemon'
    assert unit["WorkingDirectory"] == str(ws.dir)

    # A configuration beside the program wins: that is where it was set up to run.
    (program.parent / "config").mkdir()
    (program.parent / "config" / "config.toml").write_text(ws.config.read_text())
    unit_file(ws).unlink()
    out = enable(ws, program)
    assert f"{ENABLED}📂 服务运行目录: {program.parent}\n" in out
    assert unit_settings(ws)["WorkingDirectory"] == str(program.parent)


def test_a_program_path_systemd_refuses_is_not_installed(ws, setup, tmp_path):
    program = setup("Bob's apps")
    out = enable(ws, program)
    assert (f"请选择操作 (0-2): ❌ 启用自启失败: 程序路径含有 systemd 不接受的字符 ': {program}\n"
            "执行成功: 自启管理\n") in out
    assert "✅ 自启已启用" not in out
    assert not unit_file(ws).exists()
    assert not (tmp_path / "standin" / "calls").exists()


def test_a_dollar_in_the_program_path_reaches_the_program(ws, setup):
    program = setup("a$b 100%")
    out = enable(ws, program)
    assert ENABLED in out
    folder = str(program.parent).replace("%", "%%")
    assert unit_settings(ws)["ExecStart"] == (
        f'@"{folder}/kel-varda" "{folder.replace("$", "$$")}/kel-varda" daemon')
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        return
    # systemd itself finds the program the unit names.
    check = subprocess.run([analyze, "verify", str(unit_file(ws))], capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
