"""What clients may take of the daemon's connections and memory. A visitor from another
machine (a network namespace of the test's own) without the share key can neither take
the connections this machine's own clients need nor fill the daemon's memory with
unfinished request heads; on loopback too, unfinished heads together stay within a
bound, and status lines carry their standard phrases."""

from __future__ import annotations

import resource
import select
import socket
import subprocess
import time

import pytest

from daemon_support import Conn, daemons, fetch, free_port, wait_until  # noqa: F401
from netns_support import VisitorNamespace

CATALOGUE = "[]"
KEYLESS_HEAD_LIMIT = 16 * 1024
PER_PEER = 32  # a few dozen: more than any browser opens, far fewer than an attack needs

# Runs inside the namespace. Opens argv[2] connections to argv[1] and on each sends what the
# mode says: "request", one whole request without the key, read its answer; "head", an
# unfinished head of argv[3] bytes. Then prints how many the daemon left open and holds them
# until its standard input closes.
ATTACKER = r"""
import resource, select, socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
count, mode = int(sys.argv[2]), sys.argv[3]
size = int(sys.argv[4]) if len(sys.argv) > 4 else 0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 100), hard))
conns, statuses = [], {}
head = b"GET /health HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Pad: "
for i in range(count):
    try:
        s = socket.create_connection((host, int(port)), timeout=5)
    except OSError:
        continue
    conns.append(s)
    try:
        if mode == "request":
            s.sendall(head + b"x\r\n\r\n")
            s.settimeout(2)
            data = s.recv(65536)
            code = data.split(b" ", 2)[1].decode() if data else "closed"
            statuses[code] = statuses.get(code, 0) + 1
        else:
            s.settimeout(5)
            s.sendall(head + b"a" * size)
    except OSError:
        pass
time.sleep(2)
still = 0
for s in conns:
    try:
        p = select.poll()
        p.register(s, select.POLLIN)
        if not p.poll(0):
            still += 1
            continue
        s.setblocking(False)
        if s.recv(65536):
            still += 1
    except OSError:
        pass
print(f"{still} {' '.join(f'{k}={v}' for k, v in sorted(statuses.items()))}", flush=True)
sys.stdin.read()
"""


def rss_mb(pid: int, field: str = "VmRSS") -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no {field} for {pid}")


def closed_now(sock: socket.socket) -> bool:
    """True when the peer has closed `sock` already (nothing waits for it)."""
    p = select.poll()
    p.register(sock, select.POLLIN)
    if not p.poll(0):
        return False
    try:
        sock.setblocking(False)
        return sock.recv(65536) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def health_answered(port: int, timeout: float) -> bool:
    try:
        with Conn(port, timeout=timeout) as c:
            return c.request("GET", "/health").status == 200
    except OSError:
        return False


class Attack:
    """The attacker's process in the namespace, ended by its id whatever happens."""

    def __init__(self, ns: VisitorNamespace, addr: str, *args):
        self.proc = subprocess.Popen(ns.command(["/usr/bin/python3", "-c", ATTACKER, addr,
                                                 *map(str, args)]),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ready(self, timeout: float = 240) -> tuple[int, dict]:
        """How many connections the daemon left open, and the statuses the attacker got."""
        line = ""
        deadline = time.monotonic() + timeout
        while not line and time.monotonic() < deadline and self.proc.poll() is None:
            line = self.proc.stdout.readline()
        assert line, "the attacker gave no report"
        still, *codes = line.split()
        return int(still), dict(c.split("=") for c in codes)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def wide(ws, cos, daemons):
    """A daemon listening on every interface, a visitor's namespace, and the port."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    with VisitorNamespace() as ns:
        port = free_port()
        ws.write_config(cos, listen_addr=f"0.0.0.0:{port}")
        ws.list_json.parent.mkdir(exist_ok=True)
        ws.list_json.write_text(CATALOGUE, encoding="utf-8")
        daemon = daemons.serving(port)
        yield ns, port, daemon


def test_a_keyless_visitor_cannot_take_the_connections_loopback_needs(wide):
    ns, port, _ = wide
    attack = Attack(ns, f"{ns.host_addr}:{port}", 4200, "request")
    try:
        still, statuses = attack.ready()
        # Each answered request was the page that says how to get a link, and the daemon
        # closed its connection; past the peer's budget it closed them unanswered.
        assert set(statuses) <= {"401", "closed"}, statuses
        assert 0 < int(statuses.get("401", 0)), statuses
        assert still == 0, still
        for _ in range(5):
            assert health_answered(port, 5), "the owner's /health went unanswered"
    finally:
        attack.end()


def test_a_keyless_visitor_holds_at_most_its_share_of_connections(wide):
    ns, port, _ = wide
    # Unfinished heads keep connections open until the request limit: only the peer's own
    # few dozen stay, the rest are closed as they come.
    attack = Attack(ns, f"{ns.host_addr}:{port}", 300, "head", 100)
    try:
        still, _ = attack.ready()
        assert 0 < still <= PER_PEER, still
        assert health_answered(port, 5)
    finally:
        attack.end()


def test_a_keyless_visitor_may_send_only_a_small_head(wide):
    ns, port, daemon = wide
    client = r"""
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
for size in (KEYLESS - 1024, KEYLESS + 4096):
    s = socket.create_connection((host, int(port)), timeout=10)
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\nX-Pad: " + b"a" * size
                  + b"\r\n\r\n")
    except OSError:
        pass
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    print(data.split(b"\r\n", 1)[0].decode())
""".replace("KEYLESS", str(KEYLESS_HEAD_LIMIT))
    done = ns.run(["/usr/bin/python3", "-c", client, f"{ns.host_addr}:{port}"])
    assert done.returncode == 0, done.stderr.decode()
    small, large = done.stdout.decode().splitlines()
    assert small == "HTTP/1.1 401 Unauthorized"
    assert large == "HTTP/1.1 431 Request Header Fields Too Large"

    # Heads of a megabyte on as many connections as it likes take the daemon little memory.
    before = rss_mb(daemon.pid)
    attack = Attack(ns, f"{ns.host_addr}:{port}", 400, "head", 1 << 20)
    try:
        attack.ready()
        assert rss_mb(daemon.pid, "VmHWM") < before + 40, (before, rss_mb(daemon.pid, "VmHWM"))
        assert health_answered(port, 5)
    finally:
        attack.end()


def test_the_share_link_redirect_has_its_reason_phrase(ws, wide):
    ns, port, _ = wide
    client = r"""
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), timeout=10)
s.sendall(b"GET /?key=" + sys.argv[2].encode() + b" HTTP/1.1\r\nHost: " + host.encode()
          + b"\r\n\r\n")
print(s.recv(65536).split(b"\r\n", 1)[0].decode())
"""
    # The key file is made when first needed.
    assert ns.run(["curl", "-s", "-o", "/dev/null", f"http://{ns.host_addr}:{port}/"]).returncode == 0
    key = (ws.home / ".kel-varda" / "share_key").read_text().strip()
    done = ns.run(["/usr/bin/python3", "-c", client, f"{ns.host_addr}:{port}", key])
    assert done.stdout.decode().strip() == "HTTP/1.1 303 See Other", done


@pytest.fixture
def local(ws, cos, daemons):
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}")
    ws.list_json.parent.mkdir(exist_ok=True)
    ws.list_json.write_text(CATALOGUE, encoding="utf-8")
    return port, daemons.serving(port)


def test_unfinished_heads_together_stay_within_a_bound_largest_dropped_first(local):
    port, daemon = local
    before = rss_mb(daemon.pid)
    conns = []
    try:
        # 200 heads of nearly a megabyte each: every one within the limit of one head.
        for _ in range(200):
            c = Conn(port, timeout=10)
            conns.append(c)
            try:
                c.send(b"GET /health HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + b"a" * 900_000)
            except OSError:
                pass  # already dropped
        time.sleep(1)
        peak = rss_mb(daemon.pid, "VmHWM")
        assert peak < before + 100, (before, peak)
        dropped = sum(1 for c in conns if closed_now(c.sock))
        assert 0 < dropped < len(conns), dropped
        # A small request is never what goes.
        assert health_answered(port, 5)
    finally:
        for c in conns:
            c.close()


def test_status_lines_carry_their_standard_phrases(local):
    port, _ = local
    cases = [
        (b"GET /health HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "421 Misdirected Request"),
        (b"GET /./health HTTP/1.1\r\nHost: localhost\r\n\r\n", "301 Moved Permanently"),
        (b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n", "404 Not Found"),
        (b"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", "405 Method Not Allowed"),
        (b"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n",
         "400 Bad Request"),
    ]
    for data, line in cases:
        with Conn(port) as c:
            c.send(data)
            resp = c.read_response()
        assert f"{resp.status} {resp.reason}" == line, data
