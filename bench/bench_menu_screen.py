#!/usr/bin/python3
"""Time to draw one main-menu screen, from the clearing of the screen to the prompt, on a
pseudo-terminal: the status panel's probes, the catalogue read and its syntax check
included. Test mode is on (the bucket is not contacted), the catalogue holds N records,
and the service is probed at the configured address: once with nothing there, once with
a daemon serving.
    bench/bench_menu_screen.py [N] [DRAWS]      (default: 100000 records, 20 draws)
The process table, login auto-start and the state file are the machine's and the
benchmark's own: the tools on PATH run for real.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pexpect

REPO = Path(__file__).resolve().parents[1]
BINARY = Path(os.environ.get("KV_BINARY") or REPO / "build" / "kel-varda")
PROMPT = "请选择操作 (0-9): "
CLEAR = "\033[2J\033[H"

CONFIG = """secret_id = "AKIDexampleSecretId0123456789"
secret_key = "exampleSecretKey+/=0123456789abc"
bucket = "examplebucket-1250000000"
region = "ap-guangzhou"
prefix = "photo/"
enable_web_server = true
listen_addr = "127.0.0.1:{port}"
base_path = "/"
test_mode = true
check_connection = false
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def measure(work: Path, env: dict, draws: int) -> list[float]:
    """Milliseconds from each screen's clearing to its prompt."""
    child = pexpect.spawn(str(BINARY), [], cwd=str(work), env=env, encoding="utf-8",
                          codec_errors="replace", timeout=60, dimensions=(50, 200))
    child.delaybeforesend = None
    try:
        child.expect_exact(PROMPT)
        times = []
        for _ in range(draws):
            child.sendline("")  # an empty choice draws the next screen at once
            child.expect_exact(CLEAR)
            start = time.perf_counter()
            child.expect_exact(PROMPT)
            times.append((time.perf_counter() - start) * 1000)
            panel = [line for line in child.before.splitlines() if "──" in line]
        child.sendline("0")
        child.expect(pexpect.EOF)
        for line in panel:
            print("   ", line.strip(), file=sys.stderr)
        return times
    finally:
        if child.isalive():
            child.close(force=True)


def report(label: str, times: list[float]) -> None:
    print(f"{label:<16} {statistics.median(times):9.1f} {min(times):9.1f} {max(times):9.1f}")


def main() -> None:
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    draws = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    if not BINARY.exists():
        sys.exit(f"build first: {BINARY} is missing")
    root = Path(tempfile.mkdtemp(prefix="kv-bench-menu-"))
    daemon = None
    try:
        work, home = root / "work", root / "home"
        (work / "config").mkdir(parents=True)
        (work / "data").mkdir()
        home.mkdir()
        port = free_port()
        (work / "config" / "config.toml").write_text(CONFIG.format(port=port))
        subprocess.run(["/usr/bin/python3", str(REPO / "bench" / "make_catalogue.py"),
                        str(records), str(work / "data" / "list.json")], check=True)
        size = (work / "data" / "list.json").stat().st_size
        env = dict(os.environ, HOME=str(home), TMPDIR=str(root), LANG="C.UTF-8")
        print(f"catalogue: {records} records, {size / 1048576:.1f} MB; {draws} draws; "
              f"service tools on PATH: "
              f"{', '.join(t for t in ('pgrep', 'launchctl', 'systemctl') if shutil.which(t))}")
        print(f"{'':<16} {'median_ms':>9} {'min_ms':>9} {'max_ms':>9}")
        report("no daemon", measure(work, env, draws))

        with open(root / "daemon.out", "wb") as out:
            daemon = subprocess.Popen([str(BINARY), "daemon"], cwd=work, env=env,
                                      stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 60
        while not answers(port):
            if daemon.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"the daemon did not start: {(root / 'daemon.out').read_text()}")
            time.sleep(0.05)
        report("daemon running", measure(work, env, draws))
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(10)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
