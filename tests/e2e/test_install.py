"""Installing: `make install` puts the executable where the user's PATH finds it, under
/usr/local by default or the PREFIX given, through CMake's own install step."""

from __future__ import annotations

import filecmp
import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import REPO
from daemon_support import require_binary

BUILD_DIR = os.environ.get("KV_BUILD_DIR")


def installed(prefix: Path) -> Path:
    exe = prefix / "bin" / "kel-varda"
    assert exe.is_file(), sorted(str(p) for p in prefix.rglob("*"))
    assert stat.S_IMODE(exe.stat().st_mode) == 0o755
    assert filecmp.cmp(exe, require_binary(), shallow=False), "not the built executable"
    return exe


def run_from_path(prefix: Path, home: Path) -> subprocess.CompletedProcess:
    env = {"PATH": f"{prefix / 'bin'}:/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}
    return subprocess.run(["kel-varda", "--version"], cwd=home, env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.mark.skipif(not BUILD_DIR, reason="KV_BUILD_DIR names no build to install from")
def test_make_install_puts_the_executable_on_the_path(tmp_path):
    # As a user writes it: a prefix below the home directory, with the shell's "~" left for
    # make to expand (zsh, macOS's shell, leaves it as it is).
    home = tmp_path / "home"
    home.mkdir()
    make = shutil.which("make")
    assert make, "make is missing"
    env = dict(os.environ, HOME=str(home))
    r = subprocess.run([make, "-s", "-C", str(REPO), "install", f"BUILD_DIR={BUILD_DIR}",
                        "PREFIX=~/.local"], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    installed(home / ".local")
    assert not (REPO / "~").exists(), "the prefix was taken as a directory named ~"

    found = run_from_path(home / ".local", home)
    assert (found.returncode, found.stdout) == (0, "kel-varda 0.1.0\n"), found


@pytest.mark.skipif(not BUILD_DIR, reason="KV_BUILD_DIR names no build to install from")
def test_cmake_install_defaults_to_usr_local(tmp_path):
    # The default prefix, looked at without writing there: DESTDIR puts it below a folder.
    cmake = os.environ.get("KV_CMAKE") or shutil.which("cmake")
    stage = tmp_path / "stage"
    r = subprocess.run([cmake, "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=str(stage)),
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    installed(stage / "usr" / "local")
