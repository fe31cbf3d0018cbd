#!/usr/bin/python3
"""A stand-in for one Tencent COS bucket, served over plain HTTP on loopback.

It answers HEAD Bucket and GET Bucket (list objects, version 1) the way the
service does, and checks the request signature of every request with a signer
of its own (the functions below), so a client that signs wrongly is refused
exactly like the real service would refuse it.

In-process use (pytest):

    with CosEmulator("examplebucket-1250000000", SECRET_ID, SECRET_KEY,
                     objects=[("photo/a.jpg", 10, "2024-05-01T12:00:00.000Z")]) as emu:
        ... emu.url, emu.requests, emu.mode = "deny-list", emu.set_objects([...])

As a process (benchmarks):

    /usr/bin/python3 cos_emulator.py --bucket B --secret-id I --secret-key K --objects 1000000
    -> first stdout line "PORT <n>", then serves until SIGTERM.

Objects are given as (key, size, last_modified) tuples or as dicts with the
members key, size, last_modified. A key may be str or bytes; bytes keys may
hold anything, even sequences that are not UTF-8, and are sent back raw.
last_modified is any text and is sent back verbatim.

Objects may also carry bytes (the dict member data, or --pictures DIR for every file below
DIR, keyed by its relative path): GET and HEAD of "/<key>" then serve them, with the
image-processing query "imageMogr2/thumbnail/<W>x" scaling the picture to width W and
"imageMogr2/format/jpeg" converting it (when Pillow is present; otherwise the bytes are sent
unchanged). A public bucket (the default) serves objects to anyone; a private one
(private=True, --private) only for a valid signature, given in the Authorization header or
as the q-* query parameters of a signed address.
"""

from __future__ import annotations

import argparse
import bisect
import dataclasses
import hashlib
import hmac
import io
import itertools
import os
import json
import random
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote_to_bytes

MODES = (
    "normal",
    "deny-list",
    "deny-head",
    "no-bucket",
    "not-xml",
    "truncated-no-marker",
    "truncated-empty",
    "hang",
    "slow",
)

MAX_KEYS = 1000

# --------------------------------------------------------------------------
# Request signing (q-sign-algorithm=sha1)
# --------------------------------------------------------------------------


def _to_bytes(value: str | bytes) -> bytes:
    return value.encode("utf-8") if isinstance(value, str) else value


def uri_encode(value: str | bytes) -> str:
    """Percent-encodes every byte except A-Z a-z 0-9 - _ . ~ (upper-case hex)."""
    return quote(_to_bytes(value), safe="")


def canonical_pairs(pairs) -> tuple[str, str]:
    """Gives (name list, name=value string) for headers or query parameters.

    Names are encoded then lower-cased, values encoded; ordered after encoding.
    """
    encoded = sorted((uri_encode(name).lower(), uri_encode(value)) for name, value in pairs)
    return (
        ";".join(name for name, _ in encoded),
        "&".join(f"{name}={value}" for name, value in encoded),
    )


def _as_pairs(items) -> list:
    if items is None:
        return []
    if isinstance(items, dict):
        return list(items.items())
    return list(items)


def sign_key(secret_key: str, key_time: str) -> str:
    return hmac.new(_to_bytes(secret_key), _to_bytes(key_time), hashlib.sha1).hexdigest()


def http_string(method: str, path: str | bytes, params=None, headers=None) -> bytes:
    _, http_parameters = canonical_pairs(_as_pairs(params))
    _, http_headers = canonical_pairs(_as_pairs(headers))
    return b"%s\n%s\n%s\n%s\n" % (
        method.lower().encode("ascii"),
        _to_bytes(path),
        http_parameters.encode("ascii"),
        http_headers.encode("ascii"),
    )


def string_to_sign(key_time: str, http_str: bytes) -> str:
    return f"sha1\n{key_time}\n{hashlib.sha1(http_str).hexdigest()}\n"


def signature(secret_key: str, key_time: str, method: str, path, params=None, headers=None) -> str:
    key = sign_key(secret_key, key_time)
    sts = string_to_sign(key_time, http_string(method, path, params, headers))
    return hmac.new(key.encode("ascii"), sts.encode("ascii"), hashlib.sha1).hexdigest()


def authorization(
    secret_id: str, secret_key: str, key_time: str, method: str, path, params=None, headers=None
) -> str:
    """The whole Authorization header value for a request."""
    param_list, _ = canonical_pairs(_as_pairs(params))
    header_list, _ = canonical_pairs(_as_pairs(headers))
    sig = signature(secret_key, key_time, method, path, params, headers)
    return (
        f"q-sign-algorithm=sha1&q-ak={secret_id}&q-sign-time={key_time}&q-key-time={key_time}"
        f"&q-header-list={header_list}&q-url-param-list={param_list}&q-signature={sig}"
    )


# --------------------------------------------------------------------------
# Objects and listing pages
# --------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class CosObject:
    key: bytes
    size: int
    last_modified: bytes
    etag: str
    data: bytes | None = dataclasses.field(default=None, compare=False, repr=False)


def make_object(item) -> CosObject:
    if isinstance(item, CosObject):
        return item
    data = None
    if isinstance(item, dict):
        key, size, last_modified = item["key"], item.get("size", 0), item.get("last_modified")
        data = item.get("data")
        if data is not None:
            size = len(data)
    else:
        key, size, last_modified = item
    if last_modified is None:
        last_modified = "2024-05-01T12:00:00.000Z"
    key = _to_bytes(key)
    etag = (hashlib.md5(data).hexdigest() if data is not None
            else hashlib.md5(key + b"\0" + str(size).encode()).hexdigest())
    return CosObject(key=key, size=int(size), last_modified=_to_bytes(last_modified), etag=etag,
                     data=data)


def picture_objects(root: str) -> list[dict]:
    """Every file below root as an object keyed by its relative path ("/"-separated), dated by
    its modification time."""
    out = []
    for dirpath, _, files in os.walk(root):
        for name in files:
            path = os.path.join(dirpath, name)
            key = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            stamp = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(os.stat(path).st_mtime))
            out.append({"key": key, "data": data, "last_modified": stamp})
    return out


_CONTENT_TYPES = {b".jpg": "image/jpeg", b".jpeg": "image/jpeg", b".png": "image/png",
                  b".gif": "image/gif", b".webp": "image/webp"}


def _content_type(key: bytes) -> str:
    dot = key.rfind(b".")
    return _CONTENT_TYPES.get(key[dot:].lower(), "application/octet-stream") if dot >= 0 \
        else "application/octet-stream"


def process_image(data: bytes, content_type: str, operations: list[bytes]) -> tuple[bytes, str]:
    """Applies "imageMogr2/..." operations (thumbnail/<W>x, format/jpeg|png); gives the bytes
    and their content type. Without Pillow, or for bytes that are no picture, nothing changes."""
    width, fmt = None, None
    for op in operations:
        parts = op.split(b"/")[1:]
        for name, value in zip(parts[0::2], parts[1::2]):
            if name == b"thumbnail" and value.endswith(b"x") and value[:-1].isdigit():
                width = int(value[:-1])
            elif name == b"format" and value in (b"jpeg", b"jpg", b"png"):
                fmt = "PNG" if value == b"png" else "JPEG"
    if width is None and fmt is None:
        return data, content_type
    try:
        from PIL import Image
        img = Image.open(io.BytesIO(data))
        img.load()
    except Exception:  # noqa: BLE001 - no Pillow, or not a picture: serve it as it is
        return data, content_type
    out_fmt = fmt or img.format or "JPEG"
    if width is not None and img.width > width:
        img = img.resize((width, max(1, round(img.height * width / img.width))))
    if out_fmt == "JPEG" and img.mode not in ("RGB", "L"):
        img = img.convert("RGB")
    buf = io.BytesIO()
    img.save(buf, out_fmt, quality=85)
    return buf.getvalue(), "image/png" if out_fmt == "PNG" else "image/jpeg"


def generate_objects(count: int, seed: int = 20240501) -> list[CosObject]:
    """Deterministic synthetic photos: photo/YYYY/MM/img_NNNNNNN.ext."""
    rng = random.Random(seed)
    exts = (".jpg", ".jpg", ".jpg", ".jpg", ".jpeg", ".png", ".heic", ".webp", ".gif", ".mp4")
    out = []
    for i in range(1, count + 1):
        bits = rng.getrandbits(64)
        year = 2015 + bits % 10
        bits //= 10
        month = 1 + bits % 12
        bits //= 12
        day = 1 + bits % 28
        bits //= 28
        hour = bits % 24
        bits //= 24
        minute = bits % 60
        bits //= 60
        second = bits % 60
        bits //= 60
        millis = bits % 1000
        bits //= 1000
        ext = exts[bits % len(exts)]
        bits //= len(exts)
        size = 20_000 + bits % 12_000_000
        key = b"photo/%d/%02d/img_%07d%s" % (year, month, i, ext.encode())
        last_modified = b"%d-%02d-%02dT%02d:%02d:%02d.%03dZ" % (
            year, month, day, hour, minute, second, millis)
        out.append(CosObject(key, size, last_modified, hashlib.md5(key).hexdigest()))
    return out


def _xml_escape(data: bytes) -> bytes:
    return (
        data.replace(b"&", b"&amp;")
        .replace(b"<", b"&lt;")
        .replace(b">", b"&gt;")
        .replace(b'"', b"&quot;")
        .replace(b"'", b"&apos;")
        .replace(b"\r", b"&#13;")
    )


def _url_escape(data: bytes) -> bytes:
    return quote(data, safe="/").encode("ascii")


def _element(indent: bytes, name: bytes, value: bytes) -> bytes:
    if not value:
        return b"%s<%s/>\n" % (indent, name)
    return b"%s<%s>%s</%s>\n" % (indent, name, value, name)


@dataclasses.dataclass
class Page:
    entries: list  # CosObject or bytes (a common prefix), in listing order
    truncated: bool
    next_marker: bytes | None


class Bucket:
    """The sorted objects of the bucket and the listing logic."""

    def __init__(self, name: str, objects=()):
        self.name = name
        tail = name.rsplit("-", 1)[-1]
        self.appid = tail if tail.isdigit() else "1250000000"
        objs = sorted((make_object(o) for o in objects), key=lambda o: o.key)
        self.objects = objs
        self.keys = [o.key for o in objs]

    def find(self, key: bytes) -> CosObject | None:
        i = bisect.bisect_left(self.keys, key)
        if i < len(self.keys) and self.keys[i] == key:
            return self.objects[i]
        return None

    def page(self, prefix: bytes, marker: bytes, max_keys: int, delimiter: bytes) -> Page:
        start = bisect.bisect_left(self.keys, prefix)
        if marker:
            start = max(start, bisect.bisect_right(self.keys, marker))
        entries: list = []
        last_prefix = None
        i = start
        n = len(self.keys)
        while i < n:
            key = self.keys[i]
            if not key.startswith(prefix):
                break
            if delimiter:
                cut = key.find(delimiter, len(prefix))
                if cut >= 0:
                    common = key[: cut + len(delimiter)]
                    # A common prefix at or before the marker was given already.
                    if common == last_prefix or common <= marker:
                        i += 1
                        continue
                    if len(entries) == max_keys:
                        return Page(entries, True, _last_name(entries))
                    entries.append(common)
                    last_prefix = common
                    i += 1
                    continue
            if len(entries) == max_keys:
                return Page(entries, True, _last_name(entries))
            entries.append(self.objects[i])
            i += 1
        return Page(entries, False, None)

    def render(self, prefix: bytes, marker: bytes, max_keys: int, delimiter: bytes,
               url_encoding: bool, page: Page) -> bytes:
        enc = _url_escape if url_encoding else _xml_escape
        owner = self.appid.encode()
        out = [b"<?xml version='1.0' encoding='utf-8' ?>\n<ListBucketResult>\n"]
        out.append(_element(b"\t", b"Name", _xml_escape(self.name.encode())))
        if url_encoding:
            out.append(b"\t<EncodingType>url</EncodingType>\n")
        out.append(_element(b"\t", b"Prefix", enc(prefix)))
        out.append(_element(b"\t", b"Marker", enc(marker)))
        out.append(b"\t<MaxKeys>%d</MaxKeys>\n" % max_keys)
        if delimiter:
            out.append(_element(b"\t", b"Delimiter", _xml_escape(delimiter)))
        out.append(b"\t<IsTruncated>%s</IsTruncated>\n" % (b"true" if page.truncated else b"false"))
        if page.truncated and page.next_marker is not None:
            out.append(_element(b"\t", b"NextMarker", enc(page.next_marker)))
        commons = [e for e in page.entries if isinstance(e, bytes)]
        for common in commons:
            out.append(b"\t<CommonPrefixes>\n\t\t<Prefix>%s</Prefix>\n\t</CommonPrefixes>\n" % enc(common))
        for obj in page.entries:
            if not isinstance(obj, bytes):
                out.append(_contents(obj, enc(obj.key), owner))
        out.append(b"</ListBucketResult>")
        return b"".join(out)


def _last_name(entries) -> bytes:
    last = entries[-1]
    return last if isinstance(last, bytes) else last.key


def _contents(obj: CosObject, key: bytes, owner: bytes) -> bytes:
    return (
        b"\t<Contents>\n"
        b"\t\t<Key>%s</Key>\n"
        b"\t\t<LastModified>%s</LastModified>\n"
        b"\t\t<ETag>&quot;%s&quot;</ETag>\n"
        b"\t\t<Size>%d</Size>\n"
        b"\t\t<Owner>\n"
        b"\t\t\t<ID>%s</ID>\n"
        b"\t\t\t<DisplayName>%s</DisplayName>\n"
        b"\t\t</Owner>\n"
        b"\t\t<StorageClass>STANDARD</StorageClass>\n"
        b"\t</Contents>\n"
    ) % (key, _xml_escape(obj.last_modified), obj.etag.encode(), obj.size, owner, owner)


# --------------------------------------------------------------------------
# HTTP
# --------------------------------------------------------------------------


@dataclasses.dataclass
class RecordedRequest:
    method: str
    path: str  # decoded
    query: dict  # decoded name -> decoded value (undecodable bytes as surrogates)
    headers: dict  # lower-case name -> value
    raw_target: str
    status: int | None = None  # None until answered (or never, in "hang" mode)
    note: str = ""  # why the signature check refused, when it did
    request_id: str = ""
    trace_id: str = ""


class CosError(Exception):
    def __init__(self, status: int, code: str, message: str):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message = status, code, message


def _parse_query(raw: bytes) -> list[tuple[bytes, bytes]]:
    pairs = []
    for part in raw.split(b"&"):
        if not part:
            continue
        name, _, value = part.partition(b"=")
        pairs.append((unquote_to_bytes(name.replace(b"+", b" ")),
                      unquote_to_bytes(value.replace(b"+", b" "))))
    return pairs


def _text(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def version_string(self):
        return "tencent-cos"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        self.server.emulator._track(self.connection, True)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.emulator._track(self.connection, False)

    def do_GET(self):
        self._serve("GET")

    def do_HEAD(self):
        self._serve("HEAD")

    def do_PUT(self):
        self._serve("PUT")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")

    def _serve(self, method: str):
        emu = self.server.emulator
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        target = self.path.encode("latin-1")
        if target.startswith((b"http://", b"https://")):
            target = b"/" + target.split(b"/", 3)[-1] if target.count(b"/") >= 3 else b"/"
        raw_path, _, raw_query = target.partition(b"?")
        path = unquote_to_bytes(raw_path)
        pairs = _parse_query(raw_query)
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), value)
        rec = RecordedRequest(method, _text(path), {_text(n): _text(v) for n, v in pairs},
                              headers, target.decode("latin-1"))
        emu._record(rec)

        mode = emu.mode
        if mode == "hang":
            emu._stopping.wait()
            self.close_connection = True
            return
        if mode == "slow" and emu._stopping.wait(emu.delay):
            self.close_connection = True
            return

        try:
            if mode == "no-bucket":
                raise CosError(404, "NoSuchBucket", "The specified bucket does not exist.")
            if path != b"/" and method in ("GET", "HEAD"):
                self._serve_object(emu, method, path, pairs, rec)
                return
            emu._verify(method, path, pairs, self.headers, rec)
            if method not in ("GET", "HEAD"):
                raise CosError(405, "MethodNotAllowed", "The specified method is not allowed.")
            if path != b"/":
                raise CosError(404, "NoSuchKey", "The specified key does not exist.")
            if method == "HEAD":
                if mode == "deny-head":
                    raise CosError(403, "AccessDenied", "Access Denied.")
                self._answer(rec, 200, b"")
                return
            if mode == "deny-list":
                raise CosError(403, "AccessDenied", "Access Denied.")
            if mode == "not-xml":
                self._answer(rec, 200, b"Service temporarily unavailable; this is not XML {\n")
                return
            self._answer(rec, 200, emu._list(pairs, mode))
        except CosError as err:
            body = b""
            if method != "HEAD":
                body = (
                    "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n"
                    f"\t<Code>{err.code}</Code>\n"
                    f"\t<Message>{err.message}</Message>\n"
                    f"\t<Resource>{emu.resource_name}/</Resource>\n"
                    f"\t<RequestId>{rec.request_id}</RequestId>\n"
                    f"\t<TraceId>{rec.trace_id}</TraceId>\n"
                    "</Error>"
                ).encode()
            self._answer(rec, err.status, body)

    def _serve_object(self, emu, method, path, pairs, rec):
        # Reads of a public bucket need no signature; a signed one is still checked.
        if emu.private or "Authorization" in self.headers or any(
                n == b"q-signature" for n, _ in pairs):
            emu._verify(method, path, pairs, self.headers, rec)
        obj = emu._bucket.find(path[1:])
        if obj is None:
            raise CosError(404, "NoSuchKey", "The specified key does not exist.")
        data = obj.data if obj.data is not None else b""
        content_type = _content_type(obj.key)
        operations = [n for n, _ in pairs if n.startswith(b"imageMogr2/")]
        if operations:
            data, content_type = process_image(data, content_type, operations)
        self._answer(rec, 200, data, content_type)

    def _answer(self, rec: RecordedRequest, status: int, body: bytes,
                content_type: str = "application/xml"):
        emu = self.server.emulator
        rec.status = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if rec.method == "HEAD":
            self.send_header("Content-Length", "0")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "keep-alive")
        self.send_header("x-cos-bucket-region", emu.region)
        self.send_header("x-cos-request-id", rec.request_id)
        if status >= 300:
            self.send_header("x-cos-trace-id", rec.trace_id)
        self.end_headers()
        if rec.method != "HEAD" and body:
            self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, emulator: "CosEmulator"):
        self.emulator = emulator
        super().__init__(("127.0.0.1", 0), _Handler)


class CosEmulator:
    """One COS bucket on http://127.0.0.1:<ephemeral port>."""

    def __init__(self, bucket: str, secret_id: str, secret_key: str, objects=(),
                 region: str = "ap-guangzhou", mode: str = "normal", delay: float = 0.0,
                 private: bool = False):
        self.bucket_name = bucket
        self.private = private
        self.secret_id = secret_id
        self.secret_key = secret_key
        self.region = region
        self.mode = mode
        self.delay = delay
        self.requests: list[RecordedRequest] = []
        self._bucket = Bucket(bucket, objects)
        self._prerendered: dict = {}
        self._lock = threading.Lock()
        self._ids = itertools.count(1)
        self._stopping = threading.Event()
        self._connections: set = set()
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    # ---- lifecycle

    def start(self) -> "CosEmulator":
        self._stopping.clear()
        self._server = _Server(self)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        with self._lock:
            conns = list(self._connections)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def resource_name(self) -> str:
        return f"{self.bucket_name}.cos.{self.region}.myqcloud.com"

    # ---- objects

    def set_objects(self, objects) -> None:
        bucket = Bucket(self.bucket_name, objects)
        with self._lock:
            self._bucket = bucket
            self._prerendered = {}

    @property
    def objects(self) -> list[CosObject]:
        return list(self._bucket.objects)

    def prerender(self, prefix: str | bytes = b"") -> int:
        """Renders every page of the plain paging (max-keys 1000, markers from
        NextMarker) under prefix, so serving one is a lookup. Gives the page count."""
        prefix = _to_bytes(prefix)
        bucket = self._bucket
        cache = {}
        marker = b""
        while True:
            page = bucket.page(prefix, marker, MAX_KEYS, b"")
            cache[(prefix, marker)] = bucket.render(prefix, marker, MAX_KEYS, b"", False, page)
            if not page.truncated:
                break
            marker = page.next_marker
        with self._lock:
            self._prerendered.update(cache)
        return len(cache)

    def listing_requests(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.method == "GET" and r.path == "/"]

    def object_requests(self) -> list[RecordedRequest]:
        return [r for r in self.requests if r.path != "/"]

    def clear_requests(self) -> None:
        with self._lock:
            self.requests.clear()

    # ---- internals

    def _track(self, conn, add: bool) -> None:
        with self._lock:
            (self._connections.add if add else self._connections.discard)(conn)

    def _record(self, rec: RecordedRequest) -> None:
        with self._lock:
            self.requests.append(rec)
            n = next(self._ids)
        rec.request_id = f"NjVmM2Vh{n:08d}X2NvcyZlbXVsYXRvcg=="
        rec.trace_id = f"OGVmYzZiMmQ3NzYzMGE4{n:08d}"

    def _verify(self, method: str, path: bytes, pairs, headers, rec: RecordedRequest) -> None:
        def refuse(status, code, message, note=None):
            rec.note = note or message
            raise CosError(status, code, message)

        auth = headers.get("Authorization")
        fields = {}
        if auth:
            for part in auth.split("&"):
                name, eq, value = part.partition("=")
                if not eq or name in fields:
                    refuse(403, "AccessDenied", "Authorization header is malformed.")
                fields[name] = value
        else:
            # A signed address: the signature's fields are query parameters, and the
            # parameters it covers are the others.
            signed = [(n, v) for n, v in pairs if n.startswith(b"q-")]
            if not signed:
                refuse(403, "AccessDenied", "Access Denied.", "no Authorization header")
            for name, value in signed:
                if _text(name) in fields:
                    refuse(403, "AccessDenied", "Authorization query is malformed.")
                fields[_text(name)] = _text(value)
            pairs = [(n, v) for n, v in pairs if not n.startswith(b"q-")]
        needed = ("q-sign-algorithm", "q-ak", "q-sign-time", "q-key-time", "q-header-list",
                  "q-url-param-list", "q-signature")
        for name in needed:
            if name not in fields:
                refuse(403, "AccessDenied", f"Authorization header lacks {name}.")
        if fields["q-sign-algorithm"] != "sha1":
            refuse(403, "AccessDenied", "q-sign-algorithm must be sha1.")
        if fields["q-ak"] != self.secret_id:
            refuse(403, "InvalidAccessKeyId",
                   "The access key Id you provided does not exist in our records.")
        key_time = fields["q-key-time"]
        if fields["q-sign-time"] != key_time:
            refuse(403, "AccessDenied", "q-sign-time and q-key-time differ.")
        try:
            start, end = (int(t) for t in key_time.split(";"))
        except ValueError:
            refuse(403, "AccessDenied", "q-key-time is malformed.")
        if not start <= int(time.time()) <= end:
            refuse(403, "AccessDenied", "Request has expired")

        header_list = fields["q-header-list"].split(";") if fields["q-header-list"] else []
        param_list = fields["q-url-param-list"].split(";") if fields["q-url-param-list"] else []
        for what, names in (("q-header-list", header_list), ("q-url-param-list", param_list)):
            if names != sorted(names) or any(n != n.lower() or not n for n in names):
                refuse(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided.", f"{what} is not sorted, lower-case and free of empty names")
        if "host" not in header_list:
            refuse(403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you "
                   "provided.", "the host header is not signed")

        sent_headers = {}
        for name, value in headers.items():
            sent_headers.setdefault(uri_encode(name.lower()).lower(), value.encode("latin-1"))
        signed_headers = []
        for name in header_list:
            if name not in sent_headers:
                refuse(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided.", f"signed header {name} was not sent")
            signed_headers.append((name, sent_headers[name]))

        sent_names = {uri_encode(n).lower() for n, _ in pairs}
        for name in sorted(sent_names):
            if name not in param_list:
                refuse(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided.", f"query parameter {name} is not signed")
        for name in param_list:
            if name not in sent_names:
                refuse(403, "SignatureDoesNotMatch",
                       "The request signature we calculated does not match the signature you "
                       "provided.", f"signed query parameter {name} was not sent")

        expected = signature(self.secret_key, key_time, method, path, pairs, signed_headers)
        if not hmac.compare_digest(expected, fields["q-signature"]):
            refuse(403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you "
                   "provided. Check your key and signing method.",
                   "signature mismatch; HttpString was "
                   + repr(http_string(method, path, pairs, signed_headers)))

    def _list(self, pairs, mode: str) -> bytes:
        params = {}
        for name, value in pairs:
            params.setdefault(name, value)
        prefix = params.get(b"prefix", b"")
        marker = params.get(b"marker", b"")
        delimiter = params.get(b"delimiter", b"")
        encoding = params.get(b"encoding-type", b"")
        if encoding not in (b"", b"url"):
            raise CosError(400, "InvalidArgument", "encoding-type must be url.")
        raw_max = params.get(b"max-keys")
        if raw_max is None or raw_max == b"":
            max_keys = MAX_KEYS
        else:
            try:
                max_keys = int(raw_max.decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                raise CosError(400, "InvalidArgument", "max-keys must be a number.") from None
            if max_keys < 1:
                raise CosError(400, "InvalidArgument", "max-keys must be positive.")
            max_keys = min(max_keys, MAX_KEYS)
        url_encoding = encoding == b"url"

        with self._lock:
            bucket, cache = self._bucket, self._prerendered
        if mode == "normal" and max_keys == MAX_KEYS and not delimiter and not url_encoding:
            body = cache.get((prefix, marker))
            if body is not None:
                return body

        page = bucket.page(prefix, marker, max_keys, delimiter)
        if mode == "truncated-no-marker":
            page.next_marker = None
        elif mode == "truncated-empty":
            page.next_marker = None
            page.truncated = True
        return bucket.render(prefix, marker, max_keys, delimiter, url_encoding, page)


# --------------------------------------------------------------------------
# Command line
# --------------------------------------------------------------------------


def _load_objects_file(path: str) -> list:
    with open(path, "rb") as f:
        items = json.load(f)
    out = []
    for item in items:
        key = bytes.fromhex(item["key_hex"]) if "key_hex" in item else item["key"]
        out.append((key, item.get("size", 0), item.get("last_modified")))
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Serve one emulated COS bucket on loopback.")
    parser.add_argument("--bucket", required=True)
    parser.add_argument("--secret-id", required=True)
    parser.add_argument("--secret-key", required=True)
    parser.add_argument("--region", default="ap-guangzhou")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--objects", type=int, metavar="N", help="generate N synthetic objects")
    source.add_argument("--objects-file", metavar="FILE",
                        help="JSON array of {key | key_hex, size, last_modified}")
    source.add_argument("--pictures", metavar="DIR",
                        help="serve every file below DIR, keyed by its relative path")
    parser.add_argument("--private", action="store_true",
                        help="refuse unsigned object reads, as a private bucket does")
    parser.add_argument("--prefix", action="append", default=None,
                        help="prefix whose plain paging is rendered ahead (repeatable; "
                             "default photo/)")
    parser.add_argument("--mode", choices=MODES, default="normal")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds, for --mode slow")
    args = parser.parse_args(argv)

    if args.objects is not None:
        objects = generate_objects(args.objects)
    elif args.pictures is not None:
        objects = picture_objects(args.pictures)
    else:
        objects = _load_objects_file(args.objects_file)
    emu = CosEmulator(args.bucket, args.secret_id, args.secret_key, objects,
                      region=args.region, mode=args.mode, delay=args.delay,
                      private=args.private)
    del objects
    for prefix in args.prefix if args.prefix is not None else ["photo/"]:
        emu.prerender(prefix)

    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    emu.start()
    sys.stdout.write(f"PORT {emu.port}\n")
    sys.stdout.flush()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})
    emu.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
