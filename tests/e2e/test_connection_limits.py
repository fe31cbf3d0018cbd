"""The daemon's web server against clients that take more than their share: requests
for names that are not this machine's, request heads sent a byte at a time,
kept-alive connections left idle, and more connections than the server serves at
once. Everything stays on loopback."""

from __future__ import annotations

import os
import resource
import socket
import sys
import threading
import time

import pytest

from daemon_support import Conn, daemons, fetch, free_port, wait_until  # noqa: F401

CATALOGUE = "[]"
WRONG_HOST = "主机名未被允许：请用本机地址访问，或将其加入配置文件的 allowed_hosts\n".encode()

# The server's limits, as a client sees them.
REQUEST_LIMIT = 15
IDLE_LIMIT = 75
MAX_CONNECTIONS = 4096


@pytest.fixture
def port(ws, cos, daemons):
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}")
    ws.list_json.parent.mkdir(exist_ok=True)
    ws.list_json.write_text(CATALOGUE, encoding="utf-8")
    daemons.serving(port)
    return port


def test_a_name_pointed_at_this_machine_by_someone_else_is_refused(port):
    # A page of attacker.example whose DNS name was rebound to 127.0.0.1 reaches the port
    # with its own name in Host.
    for target in ("/list.json", "/health", "/"):
        with Conn(port) as c:
            c.send(f"GET {target} HTTP/1.1\r\nHost: attacker.example\r\n\r\n".encode())
            resp = c.read_response()
        assert resp.status == 421, resp
        assert resp.body == WRONG_HOST
        assert resp.header("Content-Type") == "text/plain; charset=utf-8"
        assert resp.header("X-Frame-Options") == "DENY"
    # The machine's own names pass; so does a request without Host. Only a loopback name
    # says the visit is this machine's own: by another, a proxy here may be handing a
    # visitor over, who needs the share key.
    for host, status in ((f"localhost:{port}", 200), (f"127.0.0.1:{port}", 200),
                         (socket.gethostname(), 401)):
        with Conn(port) as c:
            c.send(f"GET /list.json HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
            assert c.read_response().status == status, host
    with Conn(port) as c:
        c.send(b"GET /list.json HTTP/1.0\r\n\r\n")
        resp = c.read_response()
        assert resp.status == 200 and resp.body == CATALOGUE.encode()
    # An absolute target names the host itself, whatever the field says.
    with Conn(port) as c:
        c.send(f"GET http://attacker.example/list.json HTTP/1.1\r\nHost: 127.0.0.1:{port}"
               "\r\n\r\n".encode())
        assert c.read_response().status == 421


class Watch(threading.Thread):
    """Runs one client's behaviour on its own connection and notes when the server
    closed it, in seconds from `start`."""

    def __init__(self, port: int, behaviour):
        super().__init__(daemon=True)
        self.port = port
        self.behaviour = behaviour
        self.closed_after: float | None = None
        self.error: BaseException | None = None

    def run(self):
        try:
            with Conn(self.port, timeout=120) as c:
                self.start_time = time.monotonic()
                self.behaviour(c, self)
        except BaseException as e:  # reported by the test
            self.error = e

    def note_closed(self):
        self.closed_after = time.monotonic() - self.start_time


def trickle(c: Conn, w: Watch, head: bytes) -> None:
    """Sends `head` a byte a second until the server closes the connection."""
    for byte in head:
        try:
            c.send(bytes([byte]))
        except OSError:
            break
        c.sock.settimeout(1)
        try:
            if c.sock.recv(1) == b"":
                break
        except socket.timeout:
            continue
        except OSError:
            break
    w.note_closed()


def wait_closed(c: Conn, w: Watch) -> None:
    c.sock.settimeout(120)
    try:
        while c.sock.recv(65536):
            pass
    except OSError:
        pass
    w.note_closed()


def test_slow_and_idle_connections_are_closed(port):
    head = b"GET /health HTTP/1.1\r\nX-Slow: " + b"a" * 200

    def slow_from_connect(c, w):
        trickle(c, w, head)

    def silent(c, w):
        wait_closed(c, w)

    def slow_after_an_answer(c, w):
        assert c.request("GET", "/health").status == 200
        time.sleep(20)  # longer than a request may take: idle time is not request time
        w.idle_start = time.monotonic() - w.start_time
        trickle(c, w, head)

    def idle_after_an_answer(c, w):
        assert c.request("GET", "/health").status == 200
        w.start_time = time.monotonic()
        wait_closed(c, w)

    watches = {name: Watch(port, fn) for name, fn in [
        ("slow_from_connect", slow_from_connect), ("silent", silent),
        ("slow_after_an_answer", slow_after_an_answer), ("idle", idle_after_an_answer)]}
    for w in watches.values():
        w.start()
    for w in watches.values():
        w.join(150)
    for name, w in watches.items():
        assert w.error is None, (name, w.error)
        assert w.closed_after is not None, f"{name}: still open"

    # The server's clock starts with the connection (or the first byte); allow for a loaded
    # machine on the late side, and a second's sweep on either.
    for name in ("slow_from_connect", "silent"):
        assert REQUEST_LIMIT - 1 <= watches[name].closed_after <= REQUEST_LIMIT + 10, \
            (name, watches[name].closed_after)
    late = watches["slow_after_an_answer"]
    assert REQUEST_LIMIT - 1 <= late.closed_after - late.idle_start <= REQUEST_LIMIT + 10, \
        (late.idle_start, late.closed_after)
    assert IDLE_LIMIT - 1 <= watches["idle"].closed_after <= IDLE_LIMIT + 15, \
        watches["idle"].closed_after
    # The server itself is fine.
    assert fetch(port, "/health").status == 200


@pytest.mark.skipif(os.environ.get("KV_PORTABLE") == "1" and sys.platform.startswith("linux"),
                    reason="without epoll, Asio's reactor on Linux is select, which takes only "
                           "descriptors below 1024 (macOS has kqueue)")
def test_connections_past_the_cap_wait_until_one_closes(port):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = MAX_CONNECTIONS + 200
    if hard != resource.RLIM_INFINITY and hard < need:
        pytest.skip(f"the descriptor limit {hard} is below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    conns: list[Conn] = []
    try:
        # Every connection completes a request, so the server counts it as open for the
        # idle limit, far longer than this test takes. Each is a client of its own to the
        # rate limiter: a refused request would close its connection.
        for i in range(MAX_CONNECTIONS):
            c = Conn(port, timeout=60)
            conns.append(c)
            c.send(f"HEAD /health HTTP/1.1\r\nHost: localhost\r\n"
                   f"X-Forwarded-For: 10.8.{i // 256}.{i % 256}\r\n\r\n".encode())
        for c in conns:
            assert c.read_response(head=True).status == 200
        extra = Conn(port, timeout=60)  # the kernel completes it in the backlog
        conns.append(extra)
        extra.send(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
        extra.sock.settimeout(2)
        with pytest.raises(socket.timeout):
            extra.sock.recv(1)
        conns[0].close()
        extra.sock.settimeout(30)
        assert extra.read_response().status in (200, 429)
    finally:
        for c in conns:
            c.close()
    wait_until(lambda: fetch(port, "/health", headers={"X-Forwarded-For": "10.9.9.9"})
               .status == 200, "the server to answer again")
