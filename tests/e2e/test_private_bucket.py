"""Pictures of a private bucket through the daemon: each photo/<key> request is answered
with a signed address that the emulated bucket, checking signatures with its own signer,
accepts; unsigned reads are refused; browsing does not meet the rate limit; an http bucket
address is allowed by the page's policy."""

from __future__ import annotations

import io
import json
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import quote

import pytest

from conftest import BUCKET, REGION, REPO, SECRET_ID, SECRET_KEY
from cos_emulator import CosEmulator, picture_objects
from daemon_support import daemons, fetch, free_port  # noqa: F401

Image = pytest.importorskip("PIL.Image", reason="Pillow (python3-pil) makes the pictures")

MAKE_PICTURES = REPO / "tests" / "support" / "make_pictures.py"


@pytest.fixture
def bucket(tmp_path):
    pictures = tmp_path / "pictures"
    subprocess.run([sys.executable, str(MAKE_PICTURES), str(pictures), "12"], check=True)
    emu = CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, picture_objects(str(pictures)),
                      region=REGION, private=True)
    emu.start()
    try:
        yield emu, pictures
    finally:
        emu.stop()


@pytest.fixture
def gallery(ws, bucket, daemons):
    emu, pictures = bucket
    port = free_port()
    ws.write_config(emu, listen_addr=f"127.0.0.1:{port}", private_bucket=True)
    built = ws.run("generate-data")
    assert built.returncode == 0, built
    records = json.loads(ws.list_json.read_text(encoding="utf-8"))
    daemons.serving(port)
    return port, records, emu, pictures


def page_address(key: str) -> str:
    """The address the page builds for a record: photo/ and each piece percent-encoded."""
    return "/photo/" + "/".join(quote(piece, safe="") for piece in key.split("/"))


def get(url: str) -> tuple[int, bytes, str]:
    try:
        with urllib.request.urlopen(url, timeout=30) as resp:
            return resp.status, resp.read(), resp.headers.get("Content-Type", "")
    except urllib.error.HTTPError as err:
        return err.code, err.read(), err.headers.get("Content-Type", "")


THUMBNAIL = "imageMogr2/thumbnail/320x/format/webp/quality/80"
VIEWER_ESCAPED = "imageMogr2/thumbnail/1280x960%3E/format/jpeg/quality/85"
VIEWER_LITERAL = "imageMogr2/thumbnail/1280x960>/format/webp/quality/85"


def test_every_picture_and_rendition_loads_through_a_signed_address(gallery):
    port, records, emu, pictures = gallery
    assert len(records) == 12
    assert any(" " in r["key"] for r in records) and any(not r["key"].isascii() for r in records)
    for rec in records:
        original = (pictures / rec["key"]).read_bytes()
        w, h = Image.open(io.BytesIO(original)).size
        # The viewer's box only ever shrinks a picture.
        scale = min(1280 / w, 960 / h, 1)
        viewer = (round(w * scale), round(h * scale))
        for query, want_size, want_type in (
                ("", (w, h), None),
                (THUMBNAIL, (320, round(h * 320 / w)), "image/webp"),
                (VIEWER_ESCAPED, viewer, "image/jpeg"),
                (VIEWER_LITERAL, viewer, "image/webp")):
            resp = fetch(port, page_address(rec["key"]) + ("?" + query if query else ""))
            assert resp.status == 302, (rec["key"], query, resp)
            location = resp.header("Location")
            assert location.startswith(emu.url + "/"), location
            assert SECRET_KEY not in location and quote(SECRET_KEY, safe="") not in location
            # One spelling of the box sign in the address, whichever the request used.
            assert ">" not in location
            status, body, content_type = get(location)
            assert status == 200, (rec["key"], query, body[:300])
            assert Image.open(io.BytesIO(body)).size == want_size, (rec["key"], query)
            if want_type is None:
                assert body == original
            else:
                assert content_type == want_type
                assert len(body) < len(original) / 4


def test_unsigned_and_tampered_reads_are_refused(gallery):
    port, records, emu, _ = gallery
    key = records[0]["key"]
    status, body, _ = get(emu.url + "/" + quote(key))
    assert status == 403 and b"<Code>AccessDenied</Code>" in body
    location = fetch(port, page_address(key)).header("Location")
    # The signature covers the host, the path and the image-processing query.
    other = records[1]["key"]
    for changed in (location.replace(quote(key, safe="/"), quote(other, safe="/"), 1),
                    location.replace("?", "?imageMogr2/thumbnail/10x&", 1)):
        assert changed != location
        status, body, _ = get(changed)
        assert status == 403, changed
        assert b"SignatureDoesNotMatch" in body, body


def test_scrolling_through_500_pictures_meets_no_limit(gallery):
    port, records, _, _ = gallery
    key = records[0]["key"]
    headers = [("X-Forwarded-For", "198.51.100.77")]
    queries = ["", "?" + THUMBNAIL, "?imageMogr2/format/jpeg", "?" + VIEWER_ESCAPED]
    statuses = [fetch(port, page_address(key) + queries[i % 4], headers=headers).status
                for i in range(500)]
    assert statuses == [302] * 500
    # The page itself is still served to the same visitor.
    assert fetch(port, "/", headers=headers).status == 200


def test_http_bucket_address_is_allowed_by_the_page_policy(gallery):
    port, _, emu, _ = gallery
    page = fetch(port, "/")
    csp = page.header("Content-Security-Policy")
    assert f"img-src 'self' data: https: {emu.url}; " in csp, csp
    assert "upgrade-insecure-requests" not in csp
    assert b' data-bucket="private">' in page.body
