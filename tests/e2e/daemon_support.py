"""Running `kel-varda daemon` in end-to-end tests, and talking HTTP to it.

Daemon wraps one daemon process started by a test; the `daemons` fixture
starts them and, whatever the outcome of the test, ends every one of them by
its id, together with any daemon that the product started by itself (found by
the pid in ~/.kel-varda/scheduler.pid of the test's homes). Conn is a raw HTTP/1.1
client on one socket, so tests control the request bytes exactly and can
keep connections open.

Test modules use the fixture by importing it:
    from daemon_support import daemons  # noqa: F401
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, NamedTuple

import pytest

from conftest import BASE_CONFIG, BINARY, REPO, Workspace, toml_value

# The process log's "YYYY/MM/DD HH:MM:SS " line prefix.
LOG_PREFIX = re.compile(r"^\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d ")

START_LINE = "🚀 Kel-Varda Daemon 启动中...\n"
STOP_LINES = "\n🛑 收到停止信号，正在关闭Daemon...\n✅ Daemon 已停止\n"

WAIT = 30.0  # seconds: generous, for a loaded machine


def wait_until(predicate: Callable, what: str, timeout: float = WAIT, interval: float = 0.02):
    """Polls predicate until it gives something true, and gives that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"waited {timeout} s for {what}")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port: int, host: str = "127.0.0.1") -> bool:
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def require_binary() -> Path:
    if not BINARY.exists():
        if os.environ.get("KV_BINARY"):
            pytest.fail(f"KV_BINARY={BINARY} does not exist")
        pytest.skip(f"{BINARY} is not built")
    return BINARY


# --------------------------------------------------------------------------
# Processes
# --------------------------------------------------------------------------


# Linux tells about a process in /proc; macOS has no /proc, so there ps and lsof tell.
ON_LINUX = sys.platform.startswith("linux")


def _ps(*args: str) -> str | None:
    done = subprocess.run(["ps", *args], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def pid_alive(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    if not ON_LINUX:
        state = _ps("-o", "stat=", "-p", str(pid))
        return bool(state and state.strip()) and not state.strip().startswith("Z")
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def process_args(pid: int) -> list[str] | None:
    """The process's command line, or None when it is gone. On macOS ps joins the arguments
    with spaces, so an argument with a space in it comes back split."""
    if not ON_LINUX:
        line = _ps("-ww", "-o", "args=", "-p", str(pid))
        return line.strip().split(" ") if line and line.strip() else None
    try:
        raw = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return None
    return raw.rstrip(b"\0").decode("utf-8", "replace").split("\0")


def process_cwd(pid: int) -> str:
    """The process's working directory, with links resolved."""
    if ON_LINUX:
        return os.readlink(f"/proc/{pid}/cwd")
    out = subprocess.run(["lsof", "-a", "-p", str(pid), "-d", "cwd", "-Fn"], capture_output=True,
                         text=True).stdout
    return next((os.path.realpath(line[1:]) for line in out.splitlines() if line[:1] == "n"), "")


def all_pids() -> list[int]:
    if ON_LINUX:
        return [int(e.name) for e in Path("/proc").iterdir() if e.name.isdigit()]
    return [int(p) for p in (_ps("-A", "-o", "pid=") or "").split()]


def parent_of(pid: int) -> int | None:
    if not ON_LINUX:
        ppid = _ps("-o", "ppid=", "-p", str(pid))
        return int(ppid) if ppid and ppid.strip() else None
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[1])


def daemon_args(pid: int) -> list[str] | None:
    """The command line of a live `kel-varda daemon` process, else None."""
    args = process_args(pid)
    if args and len(args) >= 2 and Path(args[0]).name == "kel-varda" and args[1] == "daemon":
        return args
    return None


def end_pid(pid: int, timeout: float = 10) -> None:
    """SIGTERM, then SIGKILL when the process outlives the timeout."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if not pid_alive(pid):
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + timeout
        while pid_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)


def pid_from_file(home: Path) -> int | None:
    try:
        text = (home / ".kel-varda" / "scheduler.pid").read_text()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def end_daemon_of(home: Path) -> None:
    """Ends the daemon named by home's scheduler.pid, if it still runs as one."""
    pid = pid_from_file(home)
    if pid is not None and daemon_args(pid) is not None:
        end_pid(pid)


class Daemon:
    """One `kel-varda daemon` child; output goes to files so it can be read at any time."""

    def __init__(self, ws: Workspace, name: str, cwd: Path | None = None,
                 env: dict | None = None, binary: Path | None = None):
        self.home = Path((env or ws.env)["HOME"])
        root = ws.dir.parent
        self.stdout_path = root / f"{name}.stdout"
        self.stderr_path = root / f"{name}.stderr"
        binary = binary or require_binary()
        old_umask = os.umask(0o022)
        try:
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                self.proc = subprocess.Popen([str(binary), "daemon"], cwd=cwd or ws.dir,
                                             env=env or ws.env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err, start_new_session=True)
        finally:
            os.umask(old_umask)
        self.pid = self.proc.pid

    # ---- output

    @property
    def log_path(self) -> Path:
        return self.home / ".kel-varda" / "daemon.log"

    def stdout(self) -> str:
        return self.stdout_path.read_bytes().decode("utf-8", "backslashreplace")

    def stderr(self) -> str:
        return self.stderr_path.read_bytes().decode("utf-8", "backslashreplace")

    def log(self) -> str:
        try:
            return self.log_path.read_bytes().decode("utf-8", "backslashreplace")
        except FileNotFoundError:
            return ""

    def log_messages(self) -> list[str]:
        """daemon.log's messages; every line must carry the date-and-time prefix."""
        messages = []
        for line in self.log().splitlines():
            assert LOG_PREFIX.match(line), f"daemon.log line without its prefix: {line!r}"
            messages.append(line[20:])
        return messages

    def describe(self) -> str:
        return (f"stdout: {self.stdout()!r}\nstderr: {self.stderr()!r}\n"
                f"daemon.log: {self.log()!r}")

    # ---- waiting

    def wait_log(self, text: str, timeout: float = WAIT) -> None:
        """Waits until daemon.log holds a line whose message starts with text."""
        def found():
            if any(m.startswith(text) for m in self.log_messages()):
                return True
            if self.proc.poll() is not None:
                pytest.fail(f"daemon ended ({self.proc.returncode}) before logging "
                            f"{text!r}\n{self.describe()}")
            return False
        wait_until(found, f"{text!r} in daemon.log\n{self.describe()}", timeout)

    def wait_listening(self, port: int, timeout: float = WAIT) -> None:
        def up():
            if answers(port):
                return True
            if self.proc.poll() is not None:
                pytest.fail(f"daemon ended ({self.proc.returncode}) before listening on "
                            f"{port}\n{self.describe()}")
            return False
        wait_until(up, f"the daemon to listen on {port}\n{self.describe()}", timeout)

    def wait_pid_file(self) -> None:
        wait_until(lambda: pid_from_file(self.home) == self.pid,
                   f"scheduler.pid naming {self.pid}\n{self.describe()}")

    def wait_exit(self, timeout: float = WAIT) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"daemon did not end within {timeout} s\n{self.describe()}")

    @property
    def running(self) -> bool:
        return self.proc.poll() is None

    # ---- stopping

    def stop(self, sig: int = signal.SIGTERM) -> int:
        self.proc.send_signal(sig)
        return self.wait_exit()

    def end(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Daemons:
    """Starts daemons for one test and ends them all afterwards."""

    def __init__(self, ws: Workspace):
        self.ws = ws
        self.started: list[Daemon] = []
        self.homes: list[Path] = [ws.home]

    def start(self, **kwargs) -> Daemon:
        d = Daemon(self.ws, f"daemon{len(self.started) + 1}", **kwargs)
        self.started.append(d)
        if d.home not in self.homes:
            self.homes.append(d.home)
        return d

    def serving(self, port: int, **kwargs) -> Daemon:
        """A daemon that already answers on 127.0.0.1:port."""
        d = self.start(**kwargs)
        d.wait_listening(port)
        return d

    def watch_home(self, home: Path) -> None:
        """Also end, afterwards, the daemon whose pid file is in this home."""
        if home not in self.homes:
            self.homes.append(home)

    def close(self) -> None:
        for d in self.started:
            d.end()
        for home in self.homes:
            end_daemon_of(home)


@pytest.fixture
def daemons(ws):
    pool = Daemons(ws)
    try:
        yield pool
    finally:
        pool.close()


def run_detached_ok(args: list[str], cwd: Path, env: dict, out: Path,
                    timeout: float = 60) -> tuple[int, str]:
    """Runs a command whose background children may keep its output open: the output
    goes to a file, so only the command itself is waited for."""
    old_umask = os.umask(0o022)
    try:
        with open(out, "wb") as f:
            proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                    stdout=f, stderr=subprocess.STDOUT)
    finally:
        os.umask(old_umask)
    try:
        rc = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"{args} did not end within {timeout} s; output: {out.read_text()!r}")
    return rc, out.read_bytes().decode("utf-8", "backslashreplace")


# --------------------------------------------------------------------------
# HTTP on raw sockets
# --------------------------------------------------------------------------


class Response(NamedTuple):
    status: int
    reason: str
    headers: list  # (name, value) in the order sent
    body: bytes

    def header(self, name: str) -> str | None:
        values = self.all(name)
        assert len(values) <= 1, f"{name} sent {len(values)} times: {self.headers}"
        return values[0] if values else None

    def all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def has(self, name: str) -> bool:
        return bool(self.all(name))

    @property
    def text(self) -> str:
        return self.body.decode("utf-8")


class Conn:
    """One HTTP/1.1 connection to 127.0.0.1:port."""

    def __init__(self, port: int, timeout: float = WAIT):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        self.sock.close()

    @property
    def local_addr(self) -> str:
        host, port = self.sock.getsockname()[:2]
        return f"{host}:{port}"

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def request_bytes(self, method: str, target: str, headers=(), body: bytes = b"") -> bytes:
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{self.port}"]
        lines += [f"{k}: {v}" for k, v in (headers.items() if isinstance(headers, dict) else headers)]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8") + body

    def request(self, method: str, target: str, headers=(), body: bytes = b"") -> Response:
        self.send(self.request_bytes(method, target, headers, body))
        return self.read_response(head=method == "HEAD")

    def receive(self, size: int) -> None:
        """Reads until at least `size` bytes wait in the buffer, leaving the rest unread."""
        while len(self.buf) < size:
            if not self._fill():
                raise ConnectionError(f"connection closed after {len(self.buf)} bytes")

    def _fill(self) -> bool:
        chunk = self.sock.recv(65536)
        self.buf += chunk
        return bool(chunk)

    def read_response(self, head: bool = False) -> Response:
        while b"\r\n\r\n" not in self.buf:
            if not self._fill():
                raise ConnectionError(f"connection closed before a response: {self.buf!r}")
        raw, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        assert version == "HTTP/1.1", lines[0]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t").encode("latin-1").decode("utf-8")))
        resp = Response(int(status), reason, headers, b"")
        if head:
            return resp
        length = resp.header("Content-Length")
        if length is None:
            while self._fill():
                pass
            body, self.buf = self.buf, b""
        else:
            n = int(length)
            while len(self.buf) < n:
                if not self._fill():
                    raise ConnectionError("connection closed inside a body")
            body, self.buf = self.buf[:n], self.buf[n:]
        return resp._replace(body=body)

    def closed_by_peer(self) -> bool:
        """True when the server has closed the connection (waits up to the timeout)."""
        try:
            return not self.buf and not self._fill()
        except ConnectionResetError:
            return True


def fetch(port: int, target: str, method: str = "GET", headers=(), body: bytes = b"") -> Response:
    with Conn(port) as c:
        return c.request(method, target, headers, body)


# --------------------------------------------------------------------------
# The daily task, one pass at once, through the scheduler test driver
# --------------------------------------------------------------------------

SCHEDULER_ONCE = Path(os.environ.get("KV_SCHEDULER_ONCE")
                      or REPO / "build" / "tests" / "support" / "kv-scheduler-once")

# The scheduler's own "[YYYY-MM-DD HH:MM:SS] message" lines.
SCHEDULER_LINE = re.compile(
    r"^\[\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\] (.*)$")


class Install(NamedTuple):
    """A copy of the executable in a directory of its own, a working directory with the
    configuration (where the daemon, and so its daily build, runs), and a home for the
    scheduler."""
    dir: Path
    exe: Path
    work: Path
    home: Path
    env: dict

    @property
    def list_json(self) -> Path:
        return self.work / "data" / "list.json"

    @property
    def log_path(self) -> Path:
        return self.home / ".kel-varda" / "scheduler.log"

    def log(self) -> str:
        return self.log_path.read_bytes().decode("utf-8", "backslashreplace")


def make_install(ws: Workspace, cos, **overrides) -> Install:
    root = ws.dir.parent
    inst = root / "install"
    inst.mkdir()
    exe = inst / "kel-varda"
    shutil.copy2(require_binary(), exe)
    ws.write_config(cos, **overrides)
    home = root / "install-home"
    (home / ".kel-varda").mkdir(parents=True)  # the daemon makes it before its scheduler runs
    return Install(inst, exe, ws.dir, home, dict(ws.env, HOME=str(home)))


def run_scheduler_once(ws: Workspace, inst: Install) -> tuple[int, str]:
    """Runs one daily pass with the installed executable, from the working directory."""
    if not SCHEDULER_ONCE.exists():
        if os.environ.get("KV_SCHEDULER_ONCE"):
            pytest.fail(f"KV_SCHEDULER_ONCE={SCHEDULER_ONCE} does not exist")
        pytest.skip(f"{SCHEDULER_ONCE} is not built")
    return run_detached_ok([str(SCHEDULER_ONCE), str(inst.exe)], inst.work, inst.env,
                           ws.dir.parent / "scheduler-once.out", timeout=120)


def scheduler_entries(text: str) -> list[tuple[str, str]]:
    """scheduler.log as ("log", message) for the scheduler's own lines and
    ("out", line) for what its children wrote."""
    entries = []
    for line in text.splitlines():
        m = SCHEDULER_LINE.match(line)
        entries.append(("log", m.group(4)) if m else ("out", line))
    return entries


def own_messages(text: str) -> list[str]:
    return [m for kind, m in scheduler_entries(text) if kind == "log"]


@pytest.fixture
def port_9999_free():
    """Skips the test when something other than the test holds the service's fixed port."""
    if answers(9999):
        pytest.skip("something answers on 127.0.0.1:9999")
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", 9999))
        except OSError as err:
            pytest.skip(f"127.0.0.1:9999 is busy: {err}")
