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
DIR, keyed by its relative path): GET and HEAD of "/<key>" then serve them. An
image-processing query is applied with Pillow as the service applies it:

    imageMogr2/thumbnail/<W>x        width W, height in proportion (enlarging a smaller one)
    imageMogr2/thumbnail/x<H>        height H, width in proportion
    imageMogr2/thumbnail/<W>x<H>     fit within W x H, enlarging too
    imageMogr2/thumbnail/<W>x<H>>    fit within W x H, only ever shrinking
    imageMogr2/thumbnail/<W>x<H><    fit within W x H, only ever enlarging
    imageMogr2/thumbnail/<W>x<H>!    exactly W x H;  imageMogr2/thumbnail/!<P>p: P percent
    imageMogr2/format/jpeg|jpg|png|webp, imageMogr2/quality/<Q> (1-100, JPEG and WebP)
    imageMogr2/auto-orient           turn the pixels as the EXIF orientation says
    imageMogr2/strip                 drop EXIF and the colour profile

Operations chain with "/" within one imageMogr2 and with "|" between several
("imageMogr2/thumbnail/640x|imageMogr2/format/webp"); Content-Type follows the output
format. Sizes apply to the picture as stored: without auto-orient a picture stored sideways
is resized as stored and keeps its orientation tag, as the service keeps metadata. HEIC is
decoded with pillow-heif when installed, else with heif-convert, and comes out as JPEG unless
a format is asked for. An unknown operation or value gets 400 BadRequest. Results are kept
in memory (emu.renditions), so a picture is processed once per query. Without Pillow, or
for bytes that are no picture, the bytes are sent unchanged. A public bucket (the default)
serves objects to anyone; a private one (private=True, --private) only for a valid
signature, given in the Authorization header or as the q-* query parameters of a signed
address.

Object reads honour one "Range: bytes=..." range (206 with Content-Range; 416 with
"Content-Range: bytes */<size>" when it starts past the end); a header that is malformed or
asks for several ranges is ignored and the whole object sent, as the service does. The range
applies to the bytes that would be sent, so to an image-processing answer too. HEAD ignores it.

What the tests and benchmarks can read or set on an emulator:

    emu.served[key] -> (GET requests, object body bytes sent) for that key, (0, 0) when none;
    emu.served_total() -> the same summed over every key; emu.reset_served()
    emu.object_delay_ms = 50            every object request waits that long first (not listing)
    emu.object_fault = ObjectFault("500", times=2, keys={"photo/a.jpg"})
        answers object reads with 403, 404 or 500, slowly ("slow": after delay seconds;
        "stall": the head and half the body, then nothing until delay seconds have passed),
        or as a server that ignores Range ("ignore-range"); times limits it to the first k
        requests of each key, keys to some keys.

In process mode the same numbers come from "GET /__stats" (no signature; JSON
{"requests": R, "bytes": B}, with "keys": {key: [requests, bytes]} for ?keys=1, and the
counts reset after the answer for ?reset=1), and the flags --delay-ms, --object-fault,
--object-fault-times, --object-fault-delay-ms and --object-data FILE (with --objects N: every
synthetic picture serves FILE's bytes) set the rest.
"""

from __future__ import annotations

import argparse
import bisect
import calendar
import collections
import dataclasses
import functools
import hashlib
import hmac
import io
import itertools
import os
import json
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from email.utils import formatdate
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
                  b".gif": "image/gif", b".webp": "image/webp", b".heic": "image/heic",
                  b".heif": "image/heif"}


def _content_type(key: bytes) -> str:
    dot = key.rfind(b".")
    return _CONTENT_TYPES.get(key[dot:].lower(), "application/octet-stream") if dot >= 0 \
        else "application/octet-stream"


def is_picture_key(key: bytes) -> bool:
    return _content_type(key).startswith("image/")


# --------------------------------------------------------------------------
# Image processing ("imageMogr2/..." queries)
# --------------------------------------------------------------------------


class ImageArgumentError(ValueError):
    """A processing query the service refuses as a bad parameter (400)."""


# Output formats: query value -> Pillow's name; Content-Type per Pillow name.
_OUTPUT_FORMATS = {b"jpeg": "JPEG", b"jpg": "JPEG", b"png": "PNG", b"webp": "WEBP"}
_FORMAT_TYPES = {"JPEG": "image/jpeg", "PNG": "image/png", "WEBP": "image/webp",
                 "GIF": "image/gif"}
# Without quality/<Q> the emulator encodes at this quality (the service keeps the original's).
DEFAULT_QUALITY = 85
_SIZE = re.compile(rb"(\d+)x(\d+)([<>!]?)|(\d+)x|x(\d+)|!(\d+)p")
_QUALITY = re.compile(rb"(\d+)!?")


@dataclasses.dataclass(frozen=True)
class Pipeline:
    """One "imageMogr2/..." step: its operations, whatever order they were written in, applied
    in the service's order (auto-orient, thumbnail, then the encoding)."""

    auto_orient: bool = False
    # (width, height, mode): None for a side given by the other's ratio; mode "" fits within
    # both (enlarging too), ">" only shrinks, "<" only enlarges, "!" forces both sides, "%"
    # scales by width percent.
    thumbnail: tuple | None = None
    format: str | None = None  # Pillow's format name
    quality: int | None = None
    strip: bool = False

    def target(self, size: tuple[int, int]) -> tuple[int, int]:
        """The size a size-pixel picture (as displayed after auto-orient) comes out at."""
        if self.thumbnail is None:
            return size
        w0, h0 = size
        width, height, mode = self.thumbnail
        if mode == "%":
            scale = width / 100
        elif mode == "!":
            return width, height
        elif height is None:
            scale = width / w0
        elif width is None:
            scale = height / h0
        else:
            scale = min(width / w0, height / h0)
            if (mode == ">" and scale >= 1) or (mode == "<" and scale <= 1):
                return size
        return max(1, round(w0 * scale)), max(1, round(h0 * scale))


def _number(text: bytes, low: int, high: int, what: str) -> int:
    value = int(text)
    if not low <= value <= high:
        raise ImageArgumentError(f"{what} {value} is outside {low}-{high}")
    return value


def _parse_pipeline(text: bytes) -> Pipeline:
    parts = text.split(b"/")
    if parts[0] != b"imageMogr2" or len(parts) < 2:
        raise ImageArgumentError(f"unsupported processing {_text(text)!r}")
    fields: dict = {}
    i = 1
    while i < len(parts):
        name = parts[i]
        if name in (b"auto-orient", b"strip"):
            fields[name.decode().replace("-", "_")] = True
            i += 1
            continue
        if name not in (b"thumbnail", b"format", b"quality"):
            raise ImageArgumentError(f"unknown operation {_text(name)!r}")
        if i + 1 >= len(parts) or not parts[i + 1]:
            raise ImageArgumentError(f"{name.decode()} lacks its value")
        value = parts[i + 1]
        if name == b"thumbnail":
            m = _SIZE.fullmatch(value)
            if m is None:
                raise ImageArgumentError(f"bad thumbnail size {_text(value)!r}")
            w, h, mode, only_w, only_h, percent = m.groups()
            if percent is not None:
                fields["thumbnail"] = (_number(percent, 1, 999, "scale"), None, "%")
            elif only_w is not None:
                fields["thumbnail"] = (_number(only_w, 1, 9999, "width"), None, "")
            elif only_h is not None:
                fields["thumbnail"] = (None, _number(only_h, 1, 9999, "height"), "")
            else:
                fields["thumbnail"] = (_number(w, 1, 9999, "width"),
                                       _number(h, 1, 9999, "height"), mode.decode())
        elif name == b"format":
            if value.lower() not in _OUTPUT_FORMATS:
                raise ImageArgumentError(f"unsupported format {_text(value)!r}")
            fields["format"] = _OUTPUT_FORMATS[value.lower()]
        else:
            m = _QUALITY.fullmatch(value)
            if m is None:
                raise ImageArgumentError(f"bad quality {_text(value)!r}")
            fields["quality"] = _number(m.group(1), 1, 100, "quality")
        i += 2
    return Pipeline(**fields)


def parse_processing(names) -> tuple[Pipeline, ...]:
    """The pipelines that decoded query names starting with "imageMogr2" ask for, in order:
    "|" separates pipelines within one name ("imageMogr2/thumbnail/640x|imageMogr2/format/
    webp"), and several such names follow one another. Raises ImageArgumentError for an
    operation or value the emulator does not know; the service refuses those too."""
    return tuple(_parse_pipeline(piece) for name in names for piece in name.split(b"|"))


_heif_opener = None


def _heif_via_pillow() -> bool:
    """Registers pillow-heif's opener with Pillow when it is installed."""
    global _heif_opener
    if _heif_opener is None:
        try:
            from pillow_heif import register_heif_opener
            register_heif_opener()
            _heif_opener = True
        except ImportError:
            _heif_opener = False
    return _heif_opener


def _open_heif(data: bytes):
    """A HEIF picture as a Pillow image (with its EXIF in info["exif"]), decoded by the
    heif-convert tool; None without the tool or for bytes it cannot decode."""
    tool = shutil.which("heif-convert")
    if tool is None:
        return None
    from PIL import Image
    with tempfile.TemporaryDirectory(prefix="cos-emu-") as tmp:
        src, dst = os.path.join(tmp, "in.heic"), os.path.join(tmp, "out.jpg")
        with open(src, "wb") as f:
            f.write(data)
        done = subprocess.run([tool, "--quiet", "-q", "95", src, dst], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                              check=False)
        if done.returncode != 0 or not os.path.exists(dst):
            return None
        img = Image.open(dst)
        img.load()
        return img


_TURNED = (5, 6, 7, 8)  # orientations that swap width and height


def _decode(data: bytes, content_type: str, step: Pipeline):
    """The picture, its format and its full stored size, decoded at no more than the
    resolution step needs; None for bytes that are no picture the emulator can read."""
    from PIL import Image
    heif = content_type in ("image/heic", "image/heif")
    if heif and not _heif_via_pillow():
        img = _open_heif(data)
        return (img, "JPEG", img.size) if img is not None else None
    try:
        img = Image.open(io.BytesIO(data))
        full = img.size
        if step.thumbnail is not None and img.format in ("JPEG", "MPO"):
            # Decoding at a fraction of the size is what makes thumbnails of big JPEGs cheap.
            turned = step.auto_orient and img.getexif().get(0x0112) in _TURNED
            shown = img.size[::-1] if turned else img.size
            want = step.target(shown)
            img.draft("RGB", want[::-1] if turned else want)
        img.load()
    except Exception:  # noqa: BLE001 - not a picture Pillow knows
        return None
    # A HEIF source is sent as JPEG: Pillow here cannot write HEIF.
    return img, ("JPEG" if heif else img.format), full


def _run(data: bytes, content_type: str, step: Pipeline) -> tuple[bytes, str]:
    from PIL import Image, ImageOps
    decoded = _decode(data, content_type, step)
    if decoded is None:
        return data, content_type
    img, source_format, full = decoded
    turned = step.auto_orient and img.getexif().get(0x0112) in _TURNED
    if step.auto_orient:
        img = ImageOps.exif_transpose(img)
    # From the full size, not the reduced decode's: the two round differently.
    target = step.target(full[::-1] if turned else full)
    if target != img.size:
        img = img.resize(target, Image.LANCZOS)
    out_fmt = step.format or (source_format if source_format in _FORMAT_TYPES else "JPEG")
    if out_fmt == "JPEG" and img.mode not in ("RGB", "L"):
        img = img.convert("RGB")
    elif out_fmt == "WEBP" and img.mode not in ("RGB", "RGBA"):
        img = img.convert("RGBA" if "A" in img.mode or "transparency" in img.info else "RGB")
    options = {}
    if out_fmt in ("JPEG", "WEBP"):
        options["quality"] = step.quality or DEFAULT_QUALITY
    if not step.strip:
        # The service keeps metadata unless asked to strip it, so a picture stored sideways
        # stays tagged so and the browser turns it.
        for name in ("exif", "icc_profile"):
            if img.info.get(name):
                options[name] = img.info[name]
    buf = io.BytesIO()
    img.save(buf, out_fmt, **options)
    return buf.getvalue(), _FORMAT_TYPES[out_fmt]


def process_image(data: bytes, content_type: str, steps) -> tuple[bytes, str]:
    """Applies the pipelines one after the other, each on the previous one's encoded output
    as the service does; gives the bytes and their content type. Without Pillow, or for bytes
    that are no picture, nothing changes. HEIF pictures are decoded with pillow-heif when it is
    installed, else with heif-convert, and come out as JPEG unless a format is asked for."""
    try:
        import PIL  # noqa: F401
    except ImportError:
        return data, content_type
    for step in steps:
        data, content_type = _run(data, content_type, step)
    return data, content_type


class RenditionCache:
    """Processed pictures by (object bytes, pipelines), up to a byte budget, least recently
    used first out. A gallery asks for the same renditions again and again; decoding a
    camera-sized picture each time would make the emulator the slow part of every page and
    every benchmark. Entries are keyed by the identity of the object's bytes (held by the
    entry, so the identity stays theirs): synthetic buckets share one picture among a million
    keys, and its renditions are made once. Requests that meet a rendition being made wait
    for it instead of making it again."""

    def __init__(self, budget: int = 512 << 20):
        self.budget = budget
        self._lock = threading.Lock()
        self._entries: collections.OrderedDict = collections.OrderedDict()
        self._making: dict = {}
        self._bytes = 0
        self.made = 0  # renditions computed, for the tests

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._bytes = 0

    def get(self, data: bytes, content_type: str, steps: tuple) -> tuple[bytes, str]:
        key = (id(data), steps)
        while True:
            with self._lock:
                entry = self._entries.get(key)
                if entry is not None and entry[0] is data:
                    self._entries.move_to_end(key)
                    return entry[1], entry[2]
                waiting = self._making.get(key)
                if waiting is None:
                    self._making[key] = threading.Event()
                    break
            waiting.wait()
        try:
            body, out_type = process_image(data, content_type, steps)
        except BaseException:
            with self._lock:
                self._making.pop(key).set()
            raise
        with self._lock:
            self.made += 1
            old = self._entries.pop(key, None)
            if old is not None:
                self._bytes -= len(old[1])
            self._entries[key] = (data, body, out_type)
            self._bytes += len(body)
            while self._bytes > self.budget and len(self._entries) > 1:
                _, (_, dropped, _) = self._entries.popitem(last=False)
                self._bytes -= len(dropped)
            # Stored before the waiters wake, so they find it rather than make it again.
            self._making.pop(key).set()
        return body, out_type


def generate_objects(count: int, seed: int = 20240501,
                     data: bytes | None = None) -> list[CosObject]:
    """Deterministic synthetic photos: photo/YYYY/MM/img_NNNNNNN.ext.

    With data, every picture among them (by its extension) holds those bytes, one shared
    object for all, so a million-picture bucket costs no memory per picture; its size is
    len(data) and its ETag stays the same for the same key and data."""
    rng = random.Random(seed)
    exts = (".jpg", ".jpg", ".jpg", ".jpg", ".jpeg", ".png", ".heic", ".webp", ".gif", ".mp4")
    data_digest = hashlib.md5(data).digest() if data is not None else b""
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
        if data is not None and is_picture_key(key):
            out.append(CosObject(key, len(data), last_modified,
                                 hashlib.md5(key + b"\0" + data_digest).hexdigest(), data))
        else:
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
    def __init__(self, status: int, code: str, message: str, headers=()):
        super().__init__(f"{status} {code}: {message}")
        self.status, self.code, self.message = status, code, message
        self.headers = list(headers)


# --------------------------------------------------------------------------
# Ranges and object faults
# --------------------------------------------------------------------------

UNSATISFIABLE = "unsatisfiable"
_RANGE = re.compile(r"bytes=[ \t]*(\d*)-(\d*)[ \t]*", re.IGNORECASE)


def parse_range(value: str | None, size: int):
    """The part of a size-byte body that one Range header asks for: (first, last) inclusive;
    UNSATISFIABLE when it starts at or past the end (or asks for a suffix of nothing); None,
    meaning the whole body, without a header or for one that is malformed or names several
    ranges, which the service ignores."""
    if value is None:
        return None
    match = _RANGE.fullmatch(value.strip())
    if match is None:
        return None
    first, last = match.groups()
    if not first and not last:
        return None
    if not first:
        suffix = int(last)
        if suffix == 0 or size == 0:
            return UNSATISFIABLE
        return max(0, size - suffix), size - 1
    start = int(first)
    if last and int(last) < start:
        return None
    if start >= size:
        return UNSATISFIABLE
    return start, min(int(last), size - 1) if last else size - 1


FAULT_KINDS = ("403", "404", "500", "slow", "stall", "ignore-range")


@dataclasses.dataclass
class ObjectFault:
    """How object reads (GET and HEAD of a key) misbehave.

    kind: "403" AccessDenied, "404" NoSuchKey, "500" InternalError; "slow" answers after
    delay seconds; "stall" sends the head and half the body, then nothing until delay seconds
    have passed, then drops the connection; "ignore-range" answers 200 with the whole object
    whatever Range asks. times: only the first k requests of each key (None: every one).
    keys: only these keys (None: every key)."""

    kind: str
    times: int | None = None
    keys: frozenset | set | list | None = None
    delay: float = 30.0

    def __post_init__(self):
        if self.kind not in FAULT_KINDS:
            raise ValueError(f"unknown object fault {self.kind!r}")
        if self.keys is not None:
            self.keys = frozenset(_to_bytes(k) for k in self.keys)


class ServedCounts(dict):
    """(GET requests, object body bytes sent) per key, for str or bytes keys; (0, 0) for a key
    never asked for."""

    def __getitem__(self, key):
        return super().__getitem__(_to_bytes(key))

    def __contains__(self, key):
        return super().__contains__(_to_bytes(key))

    def get(self, key, default=None):
        return super().get(_to_bytes(key), default)

    def __missing__(self, key):
        return (0, 0)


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


@functools.lru_cache(maxsize=4096)
def _http_date(last_modified: bytes) -> str | None:
    """An object's listing date ("2024-05-01T12:00:00.000Z") as an HTTP date; None for a
    text that is no such date."""
    try:
        stamp = time.strptime(last_modified[:19].decode("ascii"), "%Y-%m-%dT%H:%M:%S")
    except (UnicodeDecodeError, ValueError):
        return None
    return formatdate(calendar.timegm(stamp), usegmt=True)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def version_string(self):
        return "tencent-cos"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
        pairs = _parse_query(raw_query)
        if raw_path == b"/__stats" and method == "GET":
            self._send_stats(emu, pairs)
            return
        path = unquote_to_bytes(raw_path)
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
            self._answer(rec, err.status, body, headers=err.headers)

    def _serve_object(self, emu, method, path, pairs, rec):
        key = path[1:]
        if method == "GET":
            emu._count_served(key, 1, 0)
        delay = emu.object_delay_ms
        if delay and emu._stopping.wait(delay / 1000):
            self.close_connection = True
            return
        # Reads of a public bucket need no signature; a signed one is still checked.
        if emu.private or "Authorization" in self.headers or any(
                n == b"q-signature" for n, _ in pairs):
            emu._verify(method, path, pairs, self.headers, rec)
        fault = emu._fault_for(key)
        kind = fault.kind if fault is not None else None
        if kind == "403":
            raise CosError(403, "AccessDenied", "Access Denied.")
        if kind == "404":
            raise CosError(404, "NoSuchKey", "The specified key does not exist.")
        if kind == "500":
            raise CosError(500, "InternalError",
                           "We encountered an internal error. Please try again.")
        if kind == "slow" and emu._stopping.wait(fault.delay):
            self.close_connection = True
            return
        obj = emu._bucket.find(key)
        if obj is None:
            raise CosError(404, "NoSuchKey", "The specified key does not exist.")
        data = obj.data if obj.data is not None else b""
        content_type = _content_type(obj.key)
        try:
            steps = parse_processing([n for n, _ in pairs if n.startswith(b"imageMogr2")])
        except ImageArgumentError as err:
            raise CosError(400, "BadRequest", f"Invalid image processing parameter: {err}.") \
                from None
        if steps:
            data, content_type = emu.renditions.get(data, content_type, steps)
        size = len(data)
        headers = [("Accept-Ranges", "bytes"), ("ETag", f'"{obj.etag}"')]
        modified = _http_date(obj.last_modified)
        if modified:
            headers.append(("Last-Modified", modified))
        status, body = 200, data
        wanted = None
        if method == "GET" and kind != "ignore-range":
            wanted = parse_range(self.headers.get("Range"), size)
        if wanted == UNSATISFIABLE:
            raise CosError(416, "InvalidRange", "The requested range is not satisfiable",
                           [("Content-Range", f"bytes */{size}")])
        if wanted is not None:
            first, last = wanted
            status, body = 206, data[first:last + 1]
            headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
        if kind == "stall":
            self._answer(rec, status, body, content_type, headers, head_length=size,
                         send=len(body) // 2)
            if method == "GET":
                emu._count_served(key, 0, len(body) // 2)
            emu._stopping.wait(fault.delay)
            self.close_connection = True
            return
        self._answer(rec, status, body, content_type, headers, head_length=size)
        if method == "GET":
            emu._count_served(key, 0, len(body))

    def _send_stats(self, emu, pairs):
        params = {_text(n): _text(v) for n, v in pairs}
        body = json.dumps(emu.stats(keys=params.get("keys") == "1",
                                    reset=params.get("reset") == "1"),
                          ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "keep-alive")
        self._headers_buffer.append(b"\r\n" + body)
        self.flush_headers()

    def _answer(self, rec: RecordedRequest, status: int, body: bytes,
                content_type: str = "application/xml", headers=(), head_length: int = 0,
                send: int | None = None):
        """Sends the head and body (HEAD: the head only, its Content-Length head_length);
        send, when given, cuts the body short after that many bytes."""
        emu = self.server.emulator
        rec.status = status
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if rec.method == "HEAD":
            self.send_header("Content-Length", str(head_length))
        else:
            self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "keep-alive")
        self.send_header("x-cos-bucket-region", emu.region)
        self.send_header("x-cos-request-id", rec.request_id)
        if status >= 300:
            self.send_header("x-cos-trace-id", rec.trace_id)
        if rec.method == "HEAD" or not body:
            self.end_headers()
            return
        if send is not None:
            body = body[:send]
        # The head and a body of moderate size leave in one write: one segment for small
        # answers, and no wait on the peer's delayed acknowledgement between the two.
        self._headers_buffer.append(b"\r\n")
        if len(body) <= 1 << 20:
            self._headers_buffer.append(body)
            self.flush_headers()
        else:
            self.flush_headers()
            self.wfile.write(body)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512

    def __init__(self, emulator: "CosEmulator"):
        self.emulator = emulator
        super().__init__(("127.0.0.1", 0), _Handler)


class CosEmulator:
    """One COS bucket on http://127.0.0.1:<ephemeral port>."""

    def __init__(self, bucket: str, secret_id: str, secret_key: str, objects=(),
                 region: str = "ap-guangzhou", mode: str = "normal", delay: float = 0.0,
                 private: bool = False, object_delay_ms: float = 0,
                 object_fault: ObjectFault | None = None, keep_requests: bool = True):
        self.bucket_name = bucket
        self.private = private
        self.secret_id = secret_id
        self.secret_key = secret_key
        self.region = region
        self.mode = mode
        self.delay = delay
        # Milliseconds every object request waits before it is answered (not the listing).
        self.object_delay_ms = object_delay_ms
        self.object_fault = object_fault
        # A long benchmark would otherwise keep every request it ever made in memory.
        self.keep_requests = keep_requests
        self.requests: list[RecordedRequest] = []
        self._served = ServedCounts()
        self._fault_counts: dict = {}
        self._bucket = Bucket(bucket, objects)
        self._prerendered: dict = {}
        self.renditions = RenditionCache()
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
        self.renditions.clear()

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

    # ---- what was served

    @property
    def served(self) -> ServedCounts:
        """A snapshot: served[key] -> (GET requests, object body bytes sent). Every GET of
        the key counts as a request, refused or failed ones too; bytes are those of the object
        (or its processed form) actually sent, never an error document."""
        with self._lock:
            return ServedCounts(self._served)

    def served_total(self) -> tuple[int, int]:
        with self._lock:
            return (sum(r for r, _ in self._served.values()),
                    sum(b for _, b in self._served.values()))

    def reset_served(self) -> None:
        """Forgets what was served, and how often each key met the object fault."""
        with self._lock:
            self._served = ServedCounts()
            self._fault_counts = {}

    def stats(self, keys: bool = False, reset: bool = False) -> dict:
        """The totals as JSON-ready members; keys adds the per-key counts; reset forgets them
        after reading, in one step."""
        with self._lock:
            served = ServedCounts(self._served)
            if reset:
                self._served = ServedCounts()
                self._fault_counts = {}
        out = {"requests": sum(r for r, _ in served.values()),
               "bytes": sum(b for _, b in served.values())}
        if keys:
            out["keys"] = {k.decode("utf-8", "replace"): [r, b] for k, (r, b) in served.items()}
        return out

    # ---- internals

    def _track(self, conn, add: bool) -> None:
        with self._lock:
            (self._connections.add if add else self._connections.discard)(conn)

    def _count_served(self, key: bytes, requests: int, sent: int) -> None:
        with self._lock:
            r, b = self._served.get(key, (0, 0))
            self._served[key] = (r + requests, b + sent)

    def _fault_for(self, key: bytes) -> ObjectFault | None:
        fault = self.object_fault
        if fault is None or (fault.keys is not None and key not in fault.keys):
            return None
        if fault.times is None:
            return fault
        with self._lock:
            seen = self._fault_counts.get(key, 0) + 1
            self._fault_counts[key] = seen
        return fault if seen <= fault.times else None

    def _record(self, rec: RecordedRequest) -> None:
        with self._lock:
            if self.keep_requests:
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
    parser.add_argument("--delay-ms", type=float, default=0.0, metavar="N",
                        help="every object request waits N ms before its answer")
    parser.add_argument("--object-data", metavar="FILE",
                        help="with --objects: every synthetic picture holds FILE's bytes")
    parser.add_argument("--object-fault", choices=FAULT_KINDS,
                        help="answer object reads with this fault")
    parser.add_argument("--object-fault-times", type=int, metavar="K",
                        help="only the first K requests of each key meet the fault")
    parser.add_argument("--object-fault-delay-ms", type=float, default=30_000.0, metavar="MS",
                        help="how long slow and stall answers wait (default 30000)")
    args = parser.parse_args(argv)
    if args.object_data is not None and args.objects is None:
        parser.error("--object-data needs --objects")

    if args.objects is not None:
        data = None
        if args.object_data is not None:
            with open(args.object_data, "rb") as f:
                data = f.read()
        objects = generate_objects(args.objects, data=data)
    elif args.pictures is not None:
        objects = picture_objects(args.pictures)
    else:
        objects = _load_objects_file(args.objects_file)
    fault = None
    if args.object_fault is not None:
        fault = ObjectFault(args.object_fault, times=args.object_fault_times,
                            delay=args.object_fault_delay_ms / 1000)
    emu = CosEmulator(args.bucket, args.secret_id, args.secret_key, objects,
                      region=args.region, mode=args.mode, delay=args.delay,
                      private=args.private, object_delay_ms=args.delay_ms,
                      object_fault=fault, keep_requests=False)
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
