"""generate-data against an emulated bucket: what it prints, what it asks the
bucket, and the exact catalogue it writes. Tests that count every line and
request switch off the reading of picture heads that follows the build
(read_metadata = false); test_picture_pass.py tests that reading."""

from __future__ import annotations

import datetime
import json
import random

import pytest

from conftest import LIST_PATH, mode_of

CHECKING = "🔍 检查COS连接状态...\n"
CONNECTING = "🔗 正在连接腾讯云COS生成图片列表...\n"


def listing_lines(base: str, prefix: str = "photo/") -> str:
    return CONNECTING + f"使用基础 URL: {base}\n扫描前缀: {prefix}\n"


def written(count: int) -> str:
    return f"✅ 成功生成: 已将 {count} 条文件信息写入 {LIST_PATH}\n"


# A bucket that exercises names, types, URL escaping, JSON escaping and the
# sort: newest first, fractions and offsets honoured, unreadable times last in
# name order.
FIXTURE = [
    ("photo/2024/05/sunset.jpg", 2048, "2024-05-03T10:00:00.000Z"),
    ("photo/2024/my pic (1).JPG", 5_000_000_000, "2024-05-02T09:30:00Z"),
    ("photo/旅行/海边 日落.HEIC", 123456, "2024-05-01T20:00:00.500Z"),
    ("photo/a<b>&c.png", 10, "2024-05-01T20:00:00Z"),
    ("photo/2024/tz.webp", 11, "2024-05-02T01:00:00+08:00"),
    ("photo/line\u2028sep\u2029.gif", 12, "2024-04-30T00:00:00.000Z"),
    (b"photo/bad\xff\xe6\x97\xed\xa0\x80.jpg", 13, "2024-04-29T00:00:00.000Z"),
    ('photo/q"uote\\back\tslash\nnl.png', 14, "2024-04-28T00:00:00.000Z"),
    ("photo//x+y=z.png", 15, "2024-04-27T00:00:00.000Z"),
    ("photo/a", 16, "2024-04-26T00:00:00.000Z"),
    ("photo/zeta.png", 17, "not-a-date"),
    ("photo/alpha.jpg", 18, "2024-13-01T00:00:00Z"),
    # not catalogued: folder placeholders and keys outside the prefix
    ("photo/", 0, "2024-06-01T00:00:00.000Z"),
    ("photo/旅行/", 0, "2024-06-01T00:00:00.000Z"),
    ("photos.jpg", 1, "2024-06-01T00:00:00.000Z"),
    ("other/photo/x.jpg", 1, "2024-06-01T00:00:00.000Z"),
]

FIXTURE_JSON = r"""[
  {
    "url": "@BASE@photo/2024/05/sunset.jpg",
    "name": "sunset.jpg",
    "key": "photo/2024/05/sunset.jpg",
    "type": "image/jpeg",
    "size": 2048,
    "lastModified": "2024-05-03T10:00:00.000Z"
  },
  {
    "url": "@BASE@photo/2024/my+pic+%281%29.JPG",
    "name": "my pic (1).JPG",
    "key": "photo/2024/my pic (1).JPG",
    "type": "image/jpeg",
    "size": 5000000000,
    "lastModified": "2024-05-02T09:30:00Z"
  },
  {
    "url": "@BASE@photo/%E6%97%85%E8%A1%8C/%E6%B5%B7%E8%BE%B9+%E6%97%A5%E8%90%BD.HEIC",
    "name": "海边 日落.HEIC",
    "key": "photo/旅行/海边 日落.HEIC",
    "type": "image/heic",
    "size": 123456,
    "lastModified": "2024-05-01T20:00:00.500Z"
  },
  {
    "url": "@BASE@photo/a%3Cb%3E%26c.png",
    "name": "a\u003cb\u003e\u0026c.png",
    "key": "photo/a\u003cb\u003e\u0026c.png",
    "type": "image/png",
    "size": 10,
    "lastModified": "2024-05-01T20:00:00Z"
  },
  {
    "url": "@BASE@photo/2024/tz.webp",
    "name": "tz.webp",
    "key": "photo/2024/tz.webp",
    "type": "image/webp",
    "size": 11,
    "lastModified": "2024-05-02T01:00:00+08:00"
  },
  {
    "url": "@BASE@photo/line%E2%80%A8sep%E2%80%A9.gif",
    "name": "line\u2028sep\u2029.gif",
    "key": "photo/line\u2028sep\u2029.gif",
    "type": "image/gif",
    "size": 12,
    "lastModified": "2024-04-30T00:00:00.000Z"
  },
  {
    "url": "@BASE@photo/bad%FF%E6%97%ED%A0%80.jpg",
    "name": "bad\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd.jpg",
    "key": "photo/bad\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd.jpg",
    "type": "image/jpeg",
    "size": 13,
    "lastModified": "2024-04-29T00:00:00.000Z"
  },
  {
    "url": "@BASE@photo/q%22uote%5Cback%09slash%0Anl.png",
    "name": "q\"uote\\back\tslash\nnl.png",
    "key": "photo/q\"uote\\back\tslash\nnl.png",
    "type": "image/png",
    "size": 14,
    "lastModified": "2024-04-28T00:00:00.000Z"
  },
  {
    "url": "@BASE@photo//x%2By%3Dz.png",
    "name": "x+y=z.png",
    "key": "photo//x+y=z.png",
    "type": "image/png",
    "size": 15,
    "lastModified": "2024-04-27T00:00:00.000Z"
  },
  {
    "url": "@BASE@photo/a",
    "name": "a",
    "key": "photo/a",
    "type": "application/octet-stream",
    "size": 16,
    "lastModified": "2024-04-26T00:00:00.000Z"
  },
  {
    "url": "@BASE@photo/alpha.jpg",
    "name": "alpha.jpg",
    "key": "photo/alpha.jpg",
    "type": "image/jpeg",
    "size": 18,
    "lastModified": "2024-13-01T00:00:00Z"
  },
  {
    "url": "@BASE@photo/zeta.png",
    "name": "zeta.png",
    "key": "photo/zeta.png",
    "type": "image/png",
    "size": 17,
    "lastModified": "not-a-date"
  }
]"""


def query_of(request) -> tuple:
    q = request.query
    return (request.method, request.path, q.get("prefix", ""), q.get("max-keys"),
            q.get("marker", ""), request.status)


@pytest.mark.parametrize("args, check", [(["generate-data"], False),
                                         (["generate-data", "extra"], True)])
def test_catalogue_of_a_small_bucket(run, ws, cos, args, check):
    cos.set_objects(FIXTURE)
    ws.write_config(cos, check_connection=check, read_metadata=False)
    result = run(args)
    base = cos.url + "/"
    assert result.returncode == 0, result
    assert result.stdout == (CHECKING if check else "") + listing_lines(base) + written(12)
    assert result.stderr == ""
    assert ws.list_json.read_bytes() == FIXTURE_JSON.replace("@BASE@", base).encode("utf-8")

    listing = [("GET", "/", "photo/", "1000", "", 200)]
    if check:
        # The check also reads the newest picture as a browser would (its objects are empty
        # here, so the one byte asked for is past the end).
        listing = ([("HEAD", "/", "", None, "", 200), ("GET", "/", "photo/", "1", "", 200)] +
                   listing + [("GET", "/photo/2024/05/sunset.jpg", "", None, "", 416)])
    assert [query_of(r) for r in cos.requests] == listing
    assert mode_of(ws.dir / "data") == 0o755
    assert mode_of(ws.list_json) == 0o644
    assert [p.name for p in (ws.dir / "data").iterdir()] == ["list.json"]


PRIVATE_HINT = ("⚠️  图片拒绝匿名访问 (403)，存储桶可能是私有读：请在 config/config.toml 中设置 "
                "private_bucket = true，否则图库中的图片无法显示\n")

HINT_OBJECTS = [
    ("photo/", 0, "2024-06-01T00:00:00.000Z"),
    ("photo/notes.txt", 3, "2024-05-09T00:00:00.000Z"),
    ("photo/new.png", 4, "2024-05-02T00:00:00.000Z"),
    ("photo/old.jpg", 5, "2024-05-01T00:00:00.000Z"),
]


# A bucket that refuses unsigned reads still lists and signs fine, so nothing else tells that
# the gallery's pictures will all answer 403. The build with the connection check reads the
# newest picture once without a signature, and only then.
@pytest.mark.parametrize("private, private_bucket, check, hint, probed", [
    (True, False, True, True, True),
    (False, False, True, False, True),
    (True, True, True, False, False),
    (True, False, False, False, False),
], ids=["private-bucket-unconfigured", "public-bucket", "private-bucket-configured",
        "no-connection-check"])
def test_private_bucket_hint(run, ws, cos, private, private_bucket, check, hint, probed):
    cos.set_objects(HINT_OBJECTS)
    cos.private = private
    ws.write_config(cos, check_connection=check, private_bucket=private_bucket,
                    read_metadata=False)
    result = run("generate-data")
    assert result.returncode == 0, result
    assert result.stdout == ((CHECKING if check else "") + listing_lines(cos.url + "/") +
                             written(3) + (PRIVATE_HINT if hint else ""))
    assert len(json.loads(ws.list_json.read_text(encoding="utf-8"))) == 3
    listing = [("GET", "/", "photo/", "1000", "", 200)]
    if check:
        listing = [("HEAD", "/", "", None, "", 200), ("GET", "/", "photo/", "1", "", 200)] + listing
    objects = cos.object_requests()
    assert [query_of(r) for r in cos.requests][:len(listing)] == listing
    assert len(cos.requests) == len(listing) + len(objects)
    if not probed:
        assert objects == []
        return
    assert len(objects) == 1
    probe = objects[0]
    assert (probe.method, probe.path) == ("GET", "/photo/new.png")
    assert "authorization" not in probe.headers and "q-signature" not in probe.query
    assert (probe.status == 403) == private


def test_empty_listing_writes_empty_array(run, ws, cos):
    cos.set_objects([("photo/", 0, "x"), ("photo/only/folders/", 0, "x"), ("elsewhere.jpg", 1, "x")])
    ws.write_config(cos, check_connection=True)
    result = run("generate-data")
    assert result.returncode == 0, result
    assert result.stdout == CHECKING + listing_lines(cos.url + "/") + written(0)
    assert ws.list_json.read_bytes() == b"[]"


def test_existing_catalogue_is_replaced_whole_keeping_its_mode(run, ws, cos):
    cos.set_objects([("photo/new.png", 1, "2024-05-01T00:00:00Z")])
    ws.write_config(cos, read_metadata=False)
    (ws.dir / "data").mkdir()
    ws.list_json.write_bytes(b"[" + b" " * 100_000 + b"]")
    ws.list_json.chmod(0o600)
    old_inode = ws.list_json.stat().st_ino

    result = run("generate-data")
    assert result.returncode == 0, result
    assert json.loads(ws.list_json.read_bytes())[0]["key"] == "photo/new.png"
    assert ws.list_json.read_bytes().endswith(b"\n  }\n]")
    assert mode_of(ws.list_json) == 0o600
    assert ws.list_json.stat().st_ino != old_inode, "written in place, not replaced"
    assert [p.name for p in (ws.dir / "data").iterdir()] == ["list.json"]


def _many(prefix: str, count: int, seed: int):
    """count objects under prefix with distinct times, in shuffled key order."""
    rng = random.Random(seed)
    start = datetime.datetime(2023, 1, 1, tzinfo=datetime.timezone.utc)
    seconds = rng.sample(range(10_000_000), count)
    out = []
    for i, sec in enumerate(seconds):
        when = start + datetime.timedelta(seconds=sec)
        out.append((f"{prefix}dir {i % 7}/IMG {i:05d} (1)+&.jpg", i,
                    when.strftime("%Y-%m-%dT%H:%M:%S.000Z")))
    rng.shuffle(out)
    return out


@pytest.mark.parametrize("prefix, count", [
    ("photo/", 2001),
    ("照片/2024 旅行/", 1001),
    ("a+b&c=d;e,f/ë~*!'()[]%?#/", 1001),
    ("", 1001),
])
def test_paging_with_prefixes_sent_and_signed_exactly(run, ws, cos, prefix, count):
    objects = _many(prefix, count, seed=count) + [
        (prefix, 0, "x"), (prefix + "dir 0/", 0, "x"), ("~outside/zz.jpg", 1, "x")]
    if prefix == "":
        objects += [("/leading.jpg", 5, "2022-01-01T00:00:00Z")]
    cos.set_objects(objects)
    ws.write_config(cos, prefix=prefix, read_metadata=False)
    listed = sorted(k.encode() for k, _, _ in objects if k.startswith(prefix))
    catalogued = [k for k in listed if k and not k.endswith(b"/")]

    result = run("generate-data", timeout=120, tty_stderr=True)
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(cos.url + "/", prefix) + written(len(catalogued))
    assert result.stderr.strip(), "no progress shown on a terminal"

    pages = (len(listed) + 999) // 1000
    markers = [""] + [listed[1000 * i - 1].decode() for i in range(1, pages)]
    assert [query_of(r) for r in cos.requests] == [
        ("GET", "/", prefix, "1000", m, 200) for m in markers]

    records = json.loads(ws.list_json.read_bytes())
    assert sorted(r["key"].encode() for r in records) == catalogued
    times = [r["lastModified"] for r in records if r["lastModified"] != "x"]
    assert times == sorted(times, reverse=True) and len(set(times)) == len(times)
    sample = next(r for r in records if r["key"] == prefix + "dir 3/IMG 00003 (1)+&.jpg")
    assert sample["name"] == "IMG 00003 (1)+&.jpg"
    assert sample["url"].endswith("/dir+3/IMG+00003+%281%29%2B%26.jpg")
    if prefix == "":
        leading = next(r for r in records if r["key"] == "/leading.jpg")
        assert (leading["url"], leading["name"]) == (cos.url + "//leading.jpg", "leading.jpg")


@pytest.mark.parametrize("custom_domain, base", [
    ("cdn.example.com/pics//", "https://cdn.example.com/pics/"),
    ("HTTP://Cdn.Example.com/", "HTTP://Cdn.Example.com/"),
    ("https://img.example.com", "https://img.example.com/"),
    ("", None),
])
def test_custom_domain_builds_the_urls(run, ws, cos, custom_domain, base):
    base = base or cos.url + "/"
    cos.set_objects([("photo/猫 1.jpg", 7, "2024-05-01T00:00:00Z")])
    ws.write_config(cos, custom_domain=custom_domain, read_metadata=False)
    result = run("generate-data")
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(base) + written(1)
    [record] = json.loads(ws.list_json.read_bytes())
    assert record["url"] == base + "photo/%E7%8C%AB+1.jpg"
    assert len(cos.requests) == 1


def test_page_without_next_marker_continues_after_its_last_key(run, ws, cos):
    objects = _many("photo/", 2500, seed=7)
    cos.set_objects(objects)
    cos.mode = "truncated-no-marker"
    ws.write_config(cos, read_metadata=False)
    result = run("generate-data", timeout=120)
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(cos.url + "/") + written(2500)
    keys = sorted(k.encode() for k, _, _ in objects)
    assert [r.query.get("marker", "") for r in cos.requests] == [
        "", keys[999].decode(), keys[1999].decode()]
    assert len(json.loads(ws.list_json.read_bytes())) == 2500


def test_slow_answer_within_the_stall_limit_is_waited_for(run, ws, cos):
    # Connecting is quick; the answer then takes longer than the connect
    # time-out, which must not cut it short.
    cos.set_objects([("photo/slow.jpg", 1, "2024-05-01T00:00:00Z")])
    cos.mode, cos.delay = "slow", 12
    ws.write_config(cos, read_metadata=False)
    result = run("generate-data", timeout=120)
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(cos.url + "/") + written(1)
    assert [r.status for r in cos.requests] == [200]
