"""The daemon's web server over real sockets: security headers and the page's
nonce, path cleaning and the base path, methods, malformed and oversized
requests, the catalogue and health endpoints, cross-origin reads, the rate
limit, and many connections at once."""

from __future__ import annotations

import base64
import datetime
import gzip
import json
import os
import random
import re
import resource
import socket
import threading
import time
from typing import NamedTuple

import pytest

from conftest import BUCKET, REGION
from daemon_support import Conn, Daemon, Response, daemons, fetch, free_port, wait_until  # noqa: F401

CATALOGUE = (
    '[\n  {\n    "url": "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/photo/a.jpg",\n'
    '    "name": "a.jpg",\n    "key": "photo/a.jpg",\n    "type": "image/jpeg",\n'
    '    "size": 10,\n    "lastModified": "2024-05-01T12:00:00.000Z"\n  }\n]'
)

NONCE = re.compile(r"^[A-Za-z0-9_-]{22}==$")
CSP = ("default-src 'self'; img-src 'self' data: https:; script-src 'self' 'nonce-{}'; "
       "style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; object-src 'none'; "
       "base-uri 'self'; form-action 'self'; upgrade-insecure-requests")
FIXED_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "X-XSS-Protection": "1; mode=block",
    "Strict-Transport-Security": "max-age=31536000; includeSubDomains",
    "Referrer-Policy": "strict-origin-when-cross-origin",
    "Permissions-Policy": "geolocation=(), microphone=(), camera=(), payment=(), usb=(), "
                          "magnetometer=(), gyroscope=(), accelerometer=()",
}
PLAIN = "text/plain; charset=utf-8"
HTML = "text/html; charset=utf-8"
JSON_TYPE = "application/json; charset=utf-8"

NOT_FOUND = b"404 page not found\n"
MISSING = '{"error": "图片列表数据不存在，请先运行程序生成"}\n'.encode()
UNREADABLE = '{"error": "数据文件读取失败"}\n'.encode()
MALFORMED = '{"error": "数据文件格式错误"}\n'.encode()
TOO_MANY = "请求过于频繁，请稍后再试\n".encode()
NOT_ALLOWED = "方法不允许\n".encode()


class Server(NamedTuple):
    port: int
    daemon: Daemon

    def get(self, target: str, method: str = "GET", headers=(), body: bytes = b"") -> Response:
        return fetch(self.port, target, method, headers, body)

    def conn(self) -> Conn:
        return Conn(self.port)


@pytest.fixture
def serve(ws, cos, daemons):
    """Starts a daemon on a free port with the catalogue above (None: none) and the
    given configuration changes; gives it once it answers."""
    def start(catalogue: str | None = CATALOGUE, env: dict | None = None, **overrides) -> Server:
        port = free_port()
        # Pictures from an https domain keep the policy the page has for a real bucket; the
        # emulator's plain-http address would widen it (test_private_bucket checks that).
        overrides.setdefault("custom_domain", "https://cdn.example.com")
        ws.write_config(cos, listen_addr=f"127.0.0.1:{port}", **overrides)
        if catalogue is not None:
            ws.list_json.parent.mkdir(exist_ok=True)
            ws.list_json.write_text(catalogue, encoding="utf-8")
        return Server(port, daemons.serving(port, env=env))
    return start


def security_nonce(resp: Response, page: bool = False) -> str:
    """Checks the security headers of any response; gives its nonce."""
    for name, value in FIXED_HEADERS.items():
        assert resp.header(name) == value, (name, resp.headers)
    csp = resp.header("Content-Security-Policy")
    m = re.fullmatch(re.escape(CSP).replace(r"\{\}", "(.*)"), csp or "")
    assert m, csp
    nonce = m.group(1)
    assert NONCE.match(nonce), nonce
    if page:
        assert not resp.has("X-Content-Security-Nonce"), resp.headers
    else:
        assert resp.header("X-Content-Security-Nonce") == nonce, resp.headers
    return nonce


def assert_plain(resp: Response, status: int, body: bytes) -> None:
    assert (resp.status, resp.body) == (status, body), resp
    assert resp.header("Content-Type") == PLAIN
    assert resp.header("X-Content-Type-Options") == "nosniff"


def head_without_body(conn: Conn, target: str, headers=()) -> Response:
    """HEAD on a kept-alive connection, then a second request on it: that one can only
    be read correctly when the HEAD answer carried no body."""
    resp = conn.request("HEAD", target, headers)
    after = conn.request("GET", "/health", headers)
    assert after.status == 200 and after.body.startswith(b'{"status":"ok"'), after
    return resp


# --------------------------------------------------------------------------
# Security headers and the page
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method, target, status", [
    ("GET", "/", 200),
    ("GET", "/list.json", 200),
    ("HEAD", "/list.json", 200),
    ("GET", "/health", 200),
    ("GET", "/index.html", 404),
    ("GET", "/etc/passwd", 404),
    ("POST", "/", 405),
    ("GET", "/./list.json", 301),
    ("GET", "/health", 429),
])
def test_every_answer_carries_the_security_headers(serve, method, target, status):
    s = serve()
    client = [("X-Forwarded-For", "10.20.30.40")]
    with s.conn() as c:
        if status == 429:
            for _ in range(100):
                assert c.request("GET", "/health", client).status == 200
        resp = c.request(method, target, client)
    assert resp.status == status, resp
    security_nonce(resp, page=(target, status) == ("/", 200))


def test_page_carries_its_nonce_in_the_script_and_the_policy(serve):
    s = serve()
    with s.conn() as c:
        first = c.request("GET", "/")
        second = c.request("GET", "/")
        head = head_without_body(c, "/")
    nonces = []
    for resp in (first, second):
        assert resp.status == 200
        assert resp.header("Content-Type") == HTML
        nonce = security_nonce(resp, page=True)
        page = resp.text
        assert page.count("<script") == 1, page
        assert f'<script nonce="{nonce}">' in page
        assert int(resp.header("Content-Length")) == len(resp.body)
        nonces.append(nonce)
    assert nonces[0] != nonces[1]
    assert head.status == 200 and head.header("Content-Type") == HTML
    assert head.header("Content-Length") == first.header("Content-Length")
    security_nonce(head, page=True)


def test_page_goes_compressed_to_clients_that_take_gzip(serve):
    s = serve()
    with s.conn() as c:
        plain = c.request("GET", "/")
        packed = c.request("GET", "/", [("Accept-Encoding", "gzip, deflate, br")])
        refused = c.request("GET", "/", [("Accept-Encoding", "gzip;q=0, identity")])
        head = head_without_body(c, "/", [("Accept-Encoding", "gzip")])
    nonce = security_nonce(packed, page=True)
    assert packed.status == 200 and packed.header("Content-Type") == HTML
    assert packed.header("Content-Encoding") == "gzip"
    assert int(packed.header("Content-Length")) == len(packed.body) < len(plain.body) // 2
    page = gzip.decompress(packed.body).decode()
    assert page == plain.text.replace(security_nonce(plain, page=True), nonce)
    assert f'<script nonce="{nonce}">' in page
    for resp in (plain, refused):
        assert not resp.has("Content-Encoding") and resp.header("Vary") == "Accept-Encoding"
    assert packed.header("Vary") == "Accept-Encoding"
    assert head.header("Content-Encoding") == "gzip"
    assert head.header("Content-Length") == packed.header("Content-Length")


# --------------------------------------------------------------------------
# Paths
# --------------------------------------------------------------------------


@pytest.mark.parametrize("target, location", [
    ("/./list.json", "/list.json"),
    ("//list.json", "/list.json"),
    ("/a/../list.json", "/list.json"),
    ("/%2e/list.json", "/list.json"),
    ("/./list.json?x=1&y=%2F", "/list.json?x=1&y=%2F"),
    ("/health/./", "/health/"),
    ("/.", "/"),
])
def test_unclean_paths_are_redirected_to_their_clean_form(serve, target, location):
    s = serve()
    with s.conn() as c:
        resp = c.request("GET", target)
        head = head_without_body(c, target)
    assert resp.status == 301, resp
    assert resp.header("Location") == location
    assert resp.header("Content-Type") == HTML
    href = location.replace("&", "&amp;")
    assert resp.body == f'<a href="{href}">Moved Permanently</a>.\n\n'.encode()
    assert (head.status, head.header("Location")) == (301, location)
    assert s.get(location).status == 200


PAGE, LIST, HEALTH = "page", "list", "health"

BASE_PATHS = {
    "/": [
        ("/", PAGE), ("/list.json", LIST), ("/list.json/", LIST), ("/health", HEALTH),
        ("/index.html", 404), ("/gallery", 404), ("/List.json", 404),
    ],
    "/gallery": [
        ("/gallery", PAGE), ("/gallery/", "/gallery"), ("/", 404),
        ("/gallery/list.json", LIST), ("/gallery/health", HEALTH), ("/health", 404),
        ("/list.json", 404), ("/gallerylist.json", LIST),
    ],
    "/gallery/": [
        ("/gallery/", PAGE), ("/gallery", "/gallery/"), ("/gallery/list.json", LIST),
        ("/gallery/health", HEALTH), ("/list.json", 404), ("/", 404),
    ],
    "/tmp/pics": [
        ("/", 404), ("/tmp/pics", 404), ("/tmp/pics/", 404), ("/tmp/pics/list.json", 404),
        ("/tmp/pics/health", 404), ("/list.json", 404),
    ],
}


@pytest.mark.parametrize("base_path", list(BASE_PATHS))
def test_base_path_decides_what_is_served(serve, base_path):
    s = serve(base_path=base_path)
    for target, want in BASE_PATHS[base_path]:
        resp = s.get(target)
        where = f"{target} under {base_path}: {resp}"
        if want == PAGE:
            assert resp.status == 200 and resp.header("Content-Type") == HTML, where
            assert b"<script nonce=" in resp.body, where
        elif want == LIST:
            assert resp.status == 200 and resp.body == CATALOGUE.encode(), where
        elif want == HEALTH:
            assert resp.status == 200 and resp.body.startswith(b'{"status":"ok"'), where
        elif want == 404:
            assert_plain(resp, 404, NOT_FOUND)
        else:
            assert (resp.status, resp.header("Location")) == (301, want), where


@pytest.mark.parametrize("target, location", [
    ("/etc/passwd", None),
    ("/a/~/b", None),
    ("/%7e/list.json", None),
    ("/$HOME/list.json", None),
    ("/%24HOME/list.json", None),
    ("/usr/list.json", None),
    ("/etc2", None),
    ("/list.json%00", None),
    ("/list.json.bak", None),
    ("/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"),
    ("/..%2f..%2fetc%2fpasswd", "/etc/passwd"),
    ("/a/../../tmp/list.json", "/tmp/list.json"),
])
def test_refused_and_traversing_paths_end_in_404(serve, target, location):
    s = serve()
    resp = s.get(target)
    if location is not None:
        assert (resp.status, resp.header("Location")) == (301, location), resp
        resp = s.get(location)
    assert_plain(resp, 404, NOT_FOUND)
    security_nonce(resp)


# --------------------------------------------------------------------------
# Methods, malformed and oversized requests
# --------------------------------------------------------------------------


@pytest.mark.parametrize("method, target", [
    ("POST", "/"),
    ("PUT", "/list.json"),
    ("get", "/"),
    ("Head", "/health"),
    ("DELETE", "/health"),
    ("OPTIONS", "/list.json"),
    ("POST", "/no/such/path"),
    ("POST", "/etc/passwd"),
])
def test_only_get_and_head_are_allowed(serve, method, target):
    s = serve()
    with s.conn() as c:
        resp = c.request(method, target, body=b"a=1&b=2")
        # The connection stays usable after the refusal.
        after = c.request("GET", "/list.json")
    assert_plain(resp, 405, NOT_ALLOWED)
    assert not resp.has("Allow")
    security_nonce(resp)
    assert (after.status, after.body) == (200, CATALOGUE.encode())


@pytest.mark.parametrize("target", ["/", "/list.json", "/health", "/index.html"])
def test_head_answers_like_get_without_a_body(serve, target):
    s = serve()
    with s.conn() as c:
        got = c.request("GET", target)
        head = head_without_body(c, target)
    assert head.status == got.status
    skip = {"date", "x-content-security-nonce", "content-security-policy"}
    assert [(k, v) for k, v in head.headers if k.lower() not in skip] == \
        [(k, v) for k, v in got.headers if k.lower() not in skip]
    assert int(head.header("Content-Length")) == len(got.body)


@pytest.mark.parametrize("data", [
    b"GARBAGE\r\n\r\n",
    b"GET /\r\n\r\n",
    b"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
    b"GET list.json HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nNo colon in this line\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
    # A coding other than chunked alone: read as "no body", the body would be a second request.
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n"
    b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
    b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
    b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
], ids=["garbage", "no version", "extra field", "relative target", "bad escape",
        "header without colon", "space in name", "bad length", "bad chunk", "xchunked",
        "chunked then identity"])
@pytest.mark.parametrize("after_good_request", [False, True], ids=["fresh", "kept-alive"])
def test_unreadable_request_gets_400_and_the_connection_closes(serve, data, after_good_request):
    s = serve()
    with s.conn() as c:
        if after_good_request:
            assert c.request("GET", "/health").status == 200
        c.send(data)
        resp = c.read_response()
        assert resp.status == 400, resp
        assert c.closed_by_peer()
    assert s.get("/health").status == 200


def test_kept_alive_requests_are_answered_however_their_bytes_arrive(serve):
    """The server reads a connection's next request when the socket reports bytes, without
    trying it first once a read has emptied it: bytes it overlooked would leave the request
    waiting for the 15-second request limit, and the connection then closes."""
    s = serve()
    with s.conn() as c:
        # Well under the request limit, far over any real answer's time.
        c.sock.settimeout(10)
        health = c.request_bytes("GET", "/health")
        catalogue = c.request_bytes("GET", "/list.json")
        refused = c.request_bytes("POST", "/health", body=b"x" * 100)

        def pieces(data: bytes, *cuts: int) -> list:
            bounds = [0, *cuts, len(data)]
            return [data[a:b] for a, b in zip(bounds, bounds[1:])]

        cases = [
            ("whole", [health], [200]),
            ("head in three pieces", pieces(health, 5, 30), [200]),
            ("one byte at a time", pieces(health, *range(1, 12)), [200]),
            ("body after the head", pieces(refused, len(refused) - 100, len(refused) - 40), [405]),
            ("two in one piece", [health + catalogue], [200, 200]),
            ("second begun with the first", [health + catalogue[:10], catalogue[10:]], [200, 200]),
            # The catalogue is answered off the loop; the next request comes meanwhile.
            ("next during an answer elsewhere", [catalogue, health], [200, 200]),
        ]
        for name, parts, want in cases:
            for i, part in enumerate(parts):
                if i:
                    time.sleep(0.05)
                c.send(part)
            got = [c.read_response().status for _ in want]
            assert got == want, name


def _send_ignoring_reset(conn: Conn, data: bytes) -> threading.Thread:
    def send():
        try:
            conn.send(data)
        except OSError:  # the server may answer and close before it has read everything
            pass
    t = threading.Thread(target=send, daemon=True)
    t.start()
    return t


def _fields(count: int, size: int) -> list:
    return [(f"X-Fill-{i}", "a" * size) for i in range(count)]


@pytest.mark.parametrize("target, headers, status", [
    ("/health", _fields(16, 60_000), 200),
    ("/health", _fields(18, 60_000), 431),
    ("/health", [("X-Big", "a" * 70_000)], 431),
    ("/health", [("X" * 70_000, "a")], 431),
    ("/" + "a" * 100_000, [], 404),
], ids=["just under 1 MB", "over 1 MB", "one huge value", "one huge name", "huge target"])
def test_request_headers_are_limited_to_one_megabyte(serve, target, headers, status):
    s = serve()
    with s.conn() as c:
        sender = _send_ignoring_reset(c, c.request_bytes("GET", target, headers))
        resp = c.read_response()
        sender.join(30)
        assert resp.status == status, resp
        if status == 431:
            assert c.closed_by_peer()
    # Whatever the request, the server goes on.
    assert s.get("/health").status == 200


# --------------------------------------------------------------------------
# The catalogue
# --------------------------------------------------------------------------


@pytest.mark.parametrize("state, status, body, log", [
    (None, 404, MISSING, None),
    ("dir", 500, UNREADABLE, "读取JSON文件失败: "),
    ('[{"a": 1},', 500, MALFORMED, "JSON数据格式无效"),
    ("", 500, MALFORMED, "JSON数据格式无效"),
    ("[] []", 500, MALFORMED, "JSON数据格式无效"),
    ('{"a": [1, 2], "b": "<&>"}', 200, None, None),
    ("[]", 200, None, None),
    ('  "just text"\n', 200, None, None),
], ids=["missing", "directory", "broken", "empty file", "two values", "object", "empty array",
        "string"])
def test_catalogue_states(serve, ws, state, status, body, log):
    s = serve()
    ws.list_json.unlink()
    if state == "dir":
        ws.list_json.mkdir()
    elif state is not None:
        ws.list_json.write_text(state, encoding="utf-8")

    with s.conn() as c:
        resp = c.request("GET", "/list.json")
        head = head_without_body(c, "/list.json")
        health = json.loads(c.request("GET", "/health").body)
    assert head.status == status
    if status == 200:
        assert resp.body == state.encode(), resp
        assert resp.header("Content-Type") == JSON_TYPE
        assert resp.header("Cache-Control") == "public, max-age=300"
    else:
        assert_plain(resp, status, body)
        assert not resp.has("Cache-Control")
    security_nonce(resp)

    messages = s.daemon.log_messages()
    logged = [m for m in messages if m.startswith(("读取JSON文件失败", "JSON数据格式无效"))]
    if log is None:
        assert logged == [], messages
    else:
        # One line for GET, one for HEAD: the file is read and checked for both.
        assert len(logged) == 2 and all(m.startswith(log) for m in logged), messages
        if log.endswith(": "):  # the reason follows
            assert all(len(m) > len(log) for m in logged), messages
    assert health["dataFileExists"] is (state is not None)
    assert health["status"] == "ok"


def _replace(path, text: str, like=None) -> None:
    # A second link keeps the old file alive, so the new one cannot reuse its inode number.
    keep = path.with_name(f".kept.{path.stat().st_ino}")
    os.link(path, keep)
    tmp = path.with_name(".list.json.new")
    tmp.write_text(text, encoding="utf-8")
    if like is not None:  # the same size and times as the old file: only the file differs
        st = like.stat()
        os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
    os.replace(tmp, path)


def test_replaced_catalogue_is_served_new(serve, ws):
    s = serve(catalogue='["first version"]')
    assert s.get("/list.json").body == b'["first version"]'
    assert s.get("/list.json").body == b'["first version"]'

    _replace(ws.list_json, '["other version"]', like=ws.list_json)
    assert s.get("/list.json").body == b'["other version"]'

    _replace(ws.list_json, '["broken version"', like=ws.list_json)
    assert_plain(s.get("/list.json"), 500, MALFORMED)

    ws.list_json.write_text('["rewritten in place"]', encoding="utf-8")
    assert s.get("/list.json").body == b'["rewritten in place"]'

    ws.list_json.unlink()
    assert_plain(s.get("/list.json"), 404, MISSING)


def _incompressible(seed: int, size: int = 8_000_000) -> str:
    """A catalogue of about `size` bytes that gzip shrinks by only a quarter, so that its
    compressed form is far more than a socket's buffers hold."""
    rnd = random.Random(seed)
    return json.dumps([{"name": base64.b64encode(rnd.randbytes(3000)).decode()}
                       for _ in range(size // 4000)])


GZIP = [("Accept-Encoding", "gzip")]


def _slow_conn(s: Server) -> Conn:
    """A connection with a small receive buffer: the server can hand it only a little of a
    large body at a time and has to wait for it to read."""
    c = s.conn()
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    return c


def test_gzip_clients_get_the_compressed_catalogue_whole(serve):
    text = _incompressible(1)
    s = serve(catalogue=text)
    origin = [("Origin", "http://localhost:3000")]
    with _slow_conn(s) as c:
        first = c.request("GET", "/list.json", GZIP + origin)
        again = c.request("GET", "/list.json", GZIP)
        plain = c.request("GET", "/list.json")
        head = head_without_body(c, "/list.json", GZIP)
        c.send(c.request_bytes("GET", "/list.json", GZIP + [("If-None-Match", first.header("ETag"))]))
        unchanged = c.read_response(head=True)  # no length: the next answer shows there is no body
        after = c.request("GET", "/list.json", GZIP)
    security_nonce(first)
    assert first.status == 200
    assert first.header("Content-Type") == JSON_TYPE
    assert first.header("Content-Encoding") == "gzip"
    assert first.header("Vary") == "Accept-Encoding"
    assert first.header("Cache-Control") == "public, max-age=300"
    assert first.header("Access-Control-Allow-Origin") == "http://localhost:3000"
    assert first.header("ETag").endswith('-gz"')
    assert int(first.header("Content-Length")) == len(first.body) > 5_000_000
    assert gzip.decompress(first.body) == text.encode()
    assert again.body == first.body, "the second answer on the connection differs"
    assert plain.body == text.encode() and not plain.has("Content-Encoding")
    assert head.status == 200 and head.header("Content-Length") == first.header("Content-Length")
    assert unchanged.status == 304 and not unchanged.has("Content-Length")
    assert after.body == first.body

    with _slow_conn(s) as c:
        last = c.request("GET", "/list.json", GZIP + [("Connection", "close")])
        assert last.header("Connection") == "close"
        assert last.body == first.body
        assert c.closed_by_peer()


def test_slow_reader_gets_the_version_it_asked_for_whole(serve, ws):
    old, new = _incompressible(2), _incompressible(3)
    s = serve(catalogue=old)
    with _slow_conn(s) as slow:
        slow.send(slow.request_bytes("GET", "/list.json", GZIP))
        slow.receive(64 * 1024)  # the head and the first bytes; the rest waits in the server
        _replace(ws.list_json, new)
        fresh = s.get("/list.json", headers=GZIP)
        assert gzip.decompress(fresh.body) == new.encode()
        assert gzip.decompress(s.get("/list.json", headers=GZIP).body) == new.encode()
        resp = slow.read_response()
    assert resp.status == 200
    assert int(resp.header("Content-Length")) == len(resp.body)
    assert gzip.decompress(resp.body) == old.encode()


ALLOWED, REFUSED, SILENT = "allowed", "refused", "silent"


@pytest.mark.parametrize("origin, outcome", [
    ("http://localhost:3000", ALLOWED),
    ("https://127.0.0.1", ALLOWED),
    ("http://localhost", ALLOWED),
    ("https://localhost:8443", ALLOWED),
    ("http://localhost.evil.com", REFUSED),
    ("http://127.0.0.1.evil.com:80", REFUSED),
    ("http://evil.localhost", REFUSED),
    ("http://[::1]:3000", REFUSED),
    ("null", REFUSED),
    ("", SILENT),
    (None, SILENT),
])
def test_cross_origin_reads_of_the_catalogue(serve, origin, outcome):
    s = serve()
    # The forwarded address names the client for the rate limit only; the log names the peer.
    headers = [("X-Forwarded-For", "10.9.8.7")]
    if origin is not None:
        headers.append(("Origin", origin))
    with s.conn() as c:
        resp = c.request("GET", "/list.json", headers)
        peer = c.local_addr
    assert (resp.status, resp.body) == (200, CATALOGUE.encode())
    assert resp.header("Content-Type") == JSON_TYPE
    cors = {k: v for k, v in resp.headers if k.lower().startswith("access-control-")}
    if outcome == ALLOWED:
        assert cors == {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Methods": "GET, HEAD",
            "Access-Control-Allow-Headers": "Content-Type",
            "Access-Control-Allow-Credentials": "true",
            "Access-Control-Max-Age": "86400",
        }
    else:
        assert cors == {}
    suspicious = [m for m in s.daemon.log_messages() if m.startswith("可疑跨域访问尝试")]
    if outcome == REFUSED:
        assert suspicious == [f"可疑跨域访问尝试 - Origin: {origin}, IP: {peer}"]
    else:
        assert suspicious == []


# --------------------------------------------------------------------------
# The health record
# --------------------------------------------------------------------------

TIMESTAMP = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)"


def _health_head(status: str, timestamp: str) -> str:
    return (f'{{"status":"{status}","timestamp":"{timestamp}","service":"kel-varda-album",'
            f'"version":"1.0.0","dataFileExists":true')


@pytest.mark.parametrize("tz, suffix", [("UTC0", "Z"), ("CST-8", "+08:00"), ("EST5", "-05:00")])
def test_health_record_without_bucket_check(serve, ws, tz, suffix):
    s = serve(env=dict(ws.env, TZ=tz))
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    resp = s.get("/health")
    after = datetime.datetime.now(datetime.timezone.utc)
    assert resp.status == 200
    assert resp.header("Content-Type") == JSON_TYPE
    assert resp.header("Cache-Control") == "no-cache, no-store, must-revalidate"
    # Without an Origin no page asks to read it: no cross-origin header at all.
    assert not resp.has("Access-Control-Allow-Origin")
    security_nonce(resp)
    m = re.fullmatch(re.escape(_health_head("ok", "@")).replace("@", f"({TIMESTAMP})")
                     + r',"webServer":true\}\n', resp.text)
    assert m, resp.text
    stamp = m.group(1)
    assert stamp.endswith(suffix), stamp
    assert before <= datetime.datetime.fromisoformat(stamp.replace("Z", "+00:00")) <= after


@pytest.mark.parametrize("origin, allowed", [
    ("http://localhost:3000", True),
    ("https://127.0.0.1", True),
    ("https://evil.example", False),
    ("http://localhost.evil.example", False),
    ("null", False),
])
def test_only_local_pages_may_read_the_health_record(serve, origin, allowed):
    # The record names the bucket: a page of another site must not read it in the browser.
    s = serve()
    with s.conn() as c:
        resp = c.request("GET", "/health", [("Origin", origin)])
    assert resp.status == 200
    cors = {k: v for k, v in resp.headers if k.lower().startswith("access-control-")}
    if allowed:
        assert cors == {
            "Access-Control-Allow-Origin": origin,
            "Access-Control-Allow-Methods": "GET, HEAD",
            "Access-Control-Allow-Headers": "Content-Type",
            "Access-Control-Allow-Credentials": "true",
            "Access-Control-Max-Age": "86400",
        }
    else:
        assert cors == {}


@pytest.mark.parametrize("overrides", [
    {"check_connection": False},
    {"check_connection": True, "test_mode": True},
    {"check_connection": False, "test_mode": True},
])
def test_health_record_leaves_bucket_alone_unless_checking(serve, cos, overrides):
    cos.mode = "deny-head"  # would make a check fail
    s = serve(**overrides)
    resp = s.get("/health")
    assert resp.status == 200
    assert b'"cos"' not in resp.body
    assert json.loads(resp.body)["status"] == "ok"
    assert cos.requests == []


def _ordered(body: bytes) -> list:
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def test_health_record_with_a_reachable_bucket(serve, cos):
    # A little delay makes the measured time at least a millisecond, so it is shown.
    cos.mode, cos.delay = "slow", 0.05
    s = serve(check_connection=True)
    resp = s.get("/health")
    assert resp.status == 200
    record = _ordered(resp.body)
    assert [k for k, _ in record] == ["status", "timestamp", "service", "version",
                                      "dataFileExists", "cos", "webServer"]
    fields = dict(record)
    assert fields["status"] == "ok"
    cos_fields = fields["cos"]
    assert [k for k, _ in cos_fields] == ["connected", "responseTime", "bucket", "region"]
    cos_fields = dict(cos_fields)
    assert cos_fields["connected"] is True
    assert isinstance(cos_fields["responseTime"], int) and cos_fields["responseTime"] >= 50
    assert (cos_fields["bucket"], cos_fields["region"]) == (BUCKET, REGION)
    assert resp.text == json.dumps(json.loads(resp.body), ensure_ascii=False,
                                   separators=(",", ":")) + "\n"
    assert [(r.method, r.status) for r in cos.requests] == [("HEAD", 200)]


def test_health_record_with_a_refusing_bucket(serve, cos):
    cos.mode = "deny-head"
    s = serve(check_connection=True)
    resp = s.get("/health")
    assert resp.status == 200
    record = _ordered(resp.body)
    fields = dict(record)
    assert fields["status"] == "degraded"
    keys = [k for k, _ in fields["cos"]]
    assert keys in (["connected", "errorMessage", "responseTime", "bucket", "region"],
                    ["connected", "errorMessage", "bucket", "region"]), keys
    cos_fields = dict(fields["cos"])
    assert cos_fields["connected"] is False
    assert cos_fields["errorMessage"].startswith("COS连接失败: ")
    assert len(cos_fields["errorMessage"]) > len("COS连接失败: ")
    assert (cos_fields["bucket"], cos_fields["region"]) == (BUCKET, REGION)
    assert resp.text == json.dumps(json.loads(resp.body), ensure_ascii=False,
                                   separators=(",", ":")) + "\n"


def test_health_check_of_a_hanging_bucket_gives_up_after_three_seconds(serve, cos):
    cos.mode = "hang"
    s = serve(check_connection=True)
    resp = s.get("/health")
    assert resp.status == 200
    fields = json.loads(resp.body)
    assert fields["status"] == "degraded"
    assert fields["cos"]["connected"] is False
    message = fields["cos"]["errorMessage"]
    m = re.fullmatch(r"COS连接失败: HEAD \S+: Operation timed out after (\d+) milliseconds.*",
                     message)
    assert m, message
    assert 3000 <= int(m.group(1)) < 10000, message
    assert 3000 <= fields["cos"]["responseTime"] < 10000


def test_burst_of_health_requests_makes_one_bucket_request(serve, cos):
    cos.mode = "hang"
    s = serve(check_connection=True)
    conns = [s.conn() for _ in range(40)]
    try:
        for c in conns:
            c.send(c.request_bytes("GET", "/health"))
        records = [json.loads(c.read_response().body) for c in conns]
    finally:
        for c in conns:
            c.close()
    assert {r["status"] for r in records} == {"degraded"}
    # One check, its result given to every request.
    assert len({r["cos"]["errorMessage"] for r in records}) == 1, records
    assert [r.method for r in cos.requests] == ["HEAD"]


# --------------------------------------------------------------------------
# Concurrency: a slow bucket, the rate limit, many connections
# --------------------------------------------------------------------------


class Finishes:
    """Records the order in which answers arrive."""

    def __init__(self):
        self.order: list[str] = []
        self.lock = threading.Lock()
        self.threads: list[threading.Thread] = []

    def add(self, name: str) -> None:
        with self.lock:
            self.order.append(name)

    def await_answer(self, conn: Conn, name: str) -> None:
        def read():
            try:
                resp = conn.read_response()
                self.add(f"{name} {resp.status}")
            except OSError as err:
                self.add(f"{name} {err!r}")
        t = threading.Thread(target=read, daemon=True)
        t.start()
        self.threads.append(t)

    def join(self) -> None:
        for t in self.threads:
            t.join(60)


def _slow_health(s: Server, cos, count: int, finishes: Finishes) -> list[Conn]:
    conns = []
    for i in range(count):
        c = s.conn()
        conns.append(c)
        c.send(c.request_bytes("GET", "/health"))
        finishes.await_answer(c, "health")
    # The requests share one check of the bucket.
    wait_until(lambda: cos.requests, "the health check to reach the bucket")
    return conns


def test_slow_bucket_check_does_not_hold_up_the_page(serve, cos):
    cos.mode, cos.delay = "slow", 5
    s = serve(check_connection=True)
    finishes = Finishes()
    conns = _slow_health(s, cos, 1, finishes)
    try:
        page = s.get("/")
        finishes.add(f"page {page.status}")
        finishes.join()
    finally:
        for c in conns:
            c.close()
    assert finishes.order == ["page 200", "health 200"]


def test_many_slow_bucket_checks_do_not_hold_up_the_catalogue(serve, cos):
    cos.mode, cos.delay = "slow", 5
    s = serve(check_connection=True)
    finishes = Finishes()
    conns = _slow_health(s, cos, 6, finishes)
    try:
        # The first catalogue request has to read the file: blocking work of its own.
        listing = s.get("/list.json")
        finishes.add(f"list {listing.status}")
        page = s.get("/")
        finishes.add(f"page {page.status}")
        finishes.join()
    finally:
        for c in conns:
            c.close()
    assert finishes.order == ["list 200", "page 200"] + ["health 200"] * 6, finishes.order


def test_rate_limit_per_client(serve):
    s = serve()
    one = [("X-Forwarded-For", "10.0.0.1")]
    with s.conn() as c:
        # Every request counts, whatever the router then answers.
        statuses = set()
        for i in range(100):
            method, target = [("GET", "/health"), ("GET", "/nope"), ("POST", "/"),
                              ("GET", "/./health"), ("HEAD", "/")][i % 5]
            statuses.add(c.request(method, target, one).status)
        assert statuses == {200, 404, 405, 301}
        refused = c.request("GET", "/health", one)
    assert_plain(refused, 429, TOO_MANY)
    security_nonce(refused)
    assert not refused.has("Retry-After")

    cases = [
        ([("X-Forwarded-For", "10.0.0.1")], 429),  # another connection, same client
        ([("X-Forwarded-For", "10.0.0.1, 10.0.0.2")], 429),
        ([("X-Forwarded-For", "  10.0.0.1  ")], 429),
        ([("X-Real-IP", "10.0.0.1")], 429),
        ([("X-Forwarded-For", "10.0.0.2")], 200),
        ([("X-Forwarded-For", "10.0.0.2, 10.0.0.1")], 200),
        ([("X-Real-IP", "10.0.0.3")], 200),
        ([], 200),  # the peer's own address
    ]
    got = [(h, s.get("/health", headers=h).status) for h, _ in cases]
    assert got == [(h, want) for h, want in cases]


@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 4096
    if hard != resource.RLIM_INFINITY and hard < 1200:
        pytest.skip(f"only {hard} descriptors allowed")
    new = want if hard == resource.RLIM_INFINITY else min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, new), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_server_answers_beside_a_thousand_idle_connections(many_descriptors, serve):
    s = serve()
    conns = []
    try:
        for i in range(1000):
            c = s.conn()
            conns.append(c)
            resp = c.request("GET", "/health", [("X-Forwarded-For", f"10.1.{i // 250}.{i % 250}")])
            assert resp.status == 200, (i, resp)
        fresh = s.get("/")
        assert fresh.status == 200 and b"<script nonce=" in fresh.body
        # The idle connections are still served too.
        for c in (conns[0], conns[-1]):
            assert c.request("GET", "/list.json").status == 200
    finally:
        for c in conns:
            c.close()
