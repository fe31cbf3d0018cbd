"""Fixtures for running the kel-varda executable as a user would.

Each test gets a fresh working directory, HOME and TMPDIR; the executable runs
with umask 022, standard input from /dev/null and its output on pipes. The
executable is $KV_BINARY, or <repo>/build/kel-varda.
"""

from __future__ import annotations

import os
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import NamedTuple

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from cos_emulator import CosEmulator  # noqa: E402

BINARY = Path(os.environ.get("KV_BINARY") or REPO / "build" / "kel-varda")

SECRET_ID = "AKIDexampleSecretId0123456789"
SECRET_KEY = "exampleSecretKey+/=0123456789abc"
BUCKET = "examplebucket-1250000000"
REGION = "ap-guangzhou"

# A configuration that loads; tests change single keys. None leaves a key out.
BASE_CONFIG = {
    "secret_id": SECRET_ID,
    "secret_key": SECRET_KEY,
    "bucket": BUCKET,
    "region": REGION,
    "prefix": "photo/",
    "custom_domain": "",
    "enable_web_server": True,
    "listen_addr": "localhost:9999",
    "base_path": "/",
    "test_mode": False,
    "check_connection": False,
}

CONFIG_PATH = "config/config.toml"
LIST_PATH = "data/list.json"

_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy")


class Result(NamedTuple):
    returncode: int
    stdout: str
    stderr: str


def toml_value(value) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    out = []
    for ch in value:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\u{ord(ch):04X}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def _drain(fd: int, sink: bytearray) -> None:
    try:
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO once the child's side is closed
                return
            if not chunk:
                return
            sink += chunk
    finally:
        os.close(fd)


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "backslashreplace")


class Workspace:
    """A working directory with its own HOME and TMPDIR."""

    def __init__(self, root: Path):
        self.dir = root / "work"
        self.home = root / "home"
        self.tmp = root / "tmp"
        for d in (self.dir, self.home, self.tmp):
            d.mkdir()
        env = {k: v for k, v in os.environ.items() if k.lower() not in _PROXY_VARS}
        env.update(HOME=str(self.home), TMPDIR=str(self.tmp), LANG="C.UTF-8")
        self.env = env

    @property
    def config(self) -> Path:
        return self.dir / CONFIG_PATH

    @property
    def list_json(self) -> Path:
        return self.dir / LIST_PATH

    def write_config(self, cos: CosEmulator | None = None, **overrides) -> Path:
        """Writes config/config.toml from BASE_CONFIG with overrides; with an
        emulator, bucket_url points at it."""
        values = dict(BASE_CONFIG)
        if cos is not None:
            values["bucket_url"] = cos.url
        values.update(overrides)
        text = "".join(f"{k} = {toml_value(v)}\n" for k, v in values.items() if v is not None)
        return self.write_config_text(text)

    def write_config_text(self, text: str) -> Path:
        self.config.parent.mkdir(exist_ok=True)
        self.config.write_text(text, encoding="utf-8")
        return self.config

    def run(self, args=("generate-data",), timeout: float = 60, tty_stderr=False,
            input: str | None = None) -> Result:
        """Runs the executable; with tty_stderr its standard error is a terminal
        (a pseudo-terminal whose output is given as stderr); with input, standard
        input is a pipe holding that text instead of /dev/null."""
        if isinstance(args, str):
            args = [args]
        if not BINARY.exists():
            if os.environ.get("KV_BINARY"):
                pytest.fail(f"KV_BINARY={BINARY} does not exist")
            pytest.skip(f"{BINARY} is not built")
        tty_output = bytearray()
        reader = None
        stderr = subprocess.PIPE
        if tty_stderr:
            master, stderr = os.openpty()
        old_umask = os.umask(0o022)
        try:
            proc = subprocess.Popen([str(BINARY), *args], cwd=self.dir, env=self.env,
                                    stdin=subprocess.DEVNULL if input is None else subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=stderr)
        finally:
            os.umask(old_umask)
            if tty_stderr:
                os.close(stderr)
                reader = threading.Thread(target=_drain, args=(master, tty_output), daemon=True)
                reader.start()
        try:
            out, err = proc.communicate(
                input=None if input is None else input.encode("utf-8"), timeout=timeout)
            if reader is not None:
                reader.join(timeout=10)
                err = bytes(tty_output)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            pytest.fail(f"kel-varda {' '.join(args)} did not end within {timeout} s; "
                        f"stdout: {_decode(out)!r}; stderr: {_decode(err)!r}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return Result(proc.returncode, _decode(out), _decode(err))


@pytest.fixture
def ws(tmp_path) -> Workspace:
    return Workspace(tmp_path)


@pytest.fixture
def workdir(ws) -> Path:
    return ws.dir


@pytest.fixture
def write_config(ws):
    return ws.write_config


@pytest.fixture
def run(ws):
    return ws.run


@pytest.fixture
def cos():
    """An emulated bucket holding nothing yet (see set_objects)."""
    emu = CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, region=REGION)
    emu.start()
    try:
        yield emu
    finally:
        emu.stop()
