"""The reading of picture heads after `generate-data`: what it asks the bucket
(signed Range requests, a few KiB per picture, nothing for pictures already
read), what it leaves in data/pictures.db, what it prints, and that nothing it
meets costs the user the catalogue."""

from __future__ import annotations

import json
import signal
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BINARY, BUCKET, LIST_PATH, REPO, SECRET_ID, SECRET_KEY
from cos_emulator import CosEmulator, ObjectFault, picture_objects
from daemon_support import daemons, free_port  # noqa: F401 - daemons is a fixture
from menu_support import replies, run_menu

STORE_PATH = "data/pictures.db"
CONNECTING = "🔗 正在连接腾讯云COS生成图片列表...\n"
FIRST_READ = 64 * 1024


def listing_lines(cos) -> str:
    return CONNECTING + f"使用基础 URL: {cos.url}/\n扫描前缀: photo/\n"


def written(count: int) -> str:
    return f"✅ 成功生成: 已将 {count} 条文件信息写入 {LIST_PATH}\n"


def summary(read: int, failed: int = 0, skipped: int = 0) -> str:
    line = f"📷 图片信息: 新读取 {read} 张，无法解析 {failed} 张"
    if skipped:
        line += f"，跳过 {skipped} 张"
    return line + "\n"


@pytest.fixture(scope="module")
def pictures(tmp_path_factory) -> tuple[Path, dict]:
    """A dozen small real pictures (JPEG with EXIF, PNG without, HEIC, sideways ones) under
    photo/, and the manifest of what each should yield."""
    root = tmp_path_factory.mktemp("pictures")
    manifest = root / "manifest.json"
    subprocess.run([sys.executable, str(REPO / "tests/support/make_pictures.py"),
                    str(root / "bucket"), "14", "--small", "--mixed", "--manifest", str(manifest)],
                   check=True, stdout=subprocess.DEVNULL, timeout=600)
    return root / "bucket", json.loads(manifest.read_text(encoding="utf-8"))


def bucket_objects(pictures) -> list[dict]:
    return picture_objects(str(pictures[0]))


def store_rows(ws) -> dict[str, dict]:
    """Every row of the picture store, by key, with the camera's name."""
    with sqlite3.connect(f"file:{ws.dir / STORE_PATH}?mode=ro", uri=True) as db:
        db.row_factory = sqlite3.Row
        rows = db.execute(
            "SELECT p.key, p.etag, p.size, p.taken, p.offset_min, p.width, p.height, p.error,"
            " c.make, c.model FROM pictures p LEFT JOIN cameras c ON c.id = p.camera").fetchall()
    out = {}
    for r in rows:
        key = r["key"].decode("utf-8") if isinstance(r["key"], bytes) else r["key"]
        out[key] = dict(r)
    return out


def store_catalogue(ws) -> int:
    with sqlite3.connect(f"file:{ws.dir / STORE_PATH}?mode=ro", uri=True) as db:
        return db.execute("SELECT catalogue FROM settings").fetchone()[0]


def camera_name(make: str | None, model: str | None) -> str | None:
    make, model = make or "", model or ""
    if model.lower().startswith(make.lower()):
        return model or None
    return f"{make} {model}".strip() or None


def offset_text(minutes: int | None) -> str | None:
    if minutes is None:
        return None
    sign = "+" if minutes >= 0 else "-"
    return f"{sign}{abs(minutes) // 60:02d}:{abs(minutes) % 60:02d}"


def taken_text(seconds: int | None) -> str | None:
    if seconds is None:
        return None
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))


def object_requests(cos) -> list:
    return [r for r in cos.requests if r.path != "/"]


def menu_line(ws) -> str:
    """The picture line of menu entry 8."""
    rc, out = run_menu(ws, b"8\n0\n")
    assert rc == 0, out
    status = replies(out)[0]
    lines = [line for line in status.split("\n") if line.startswith("📷 图片信息: ")]
    assert len(lines) == 1, status
    return lines[0]


# --------------------------------------------------------------------------
# Reading, and reading only what changed
# --------------------------------------------------------------------------


@pytest.mark.parametrize("private", [False, True], ids=["public", "private"])
def test_first_pass_reads_each_picture_once_and_stores_its_facts(ws, pictures, private):
    cos = CosEmulator(BUCKET, SECRET_ID, SECRET_KEY, bucket_objects(pictures), private=private)
    with cos:
        # The catalogue without the pass, to hold the one with it against.
        ws.write_config(cos, read_metadata=False, private_bucket=private)
        plain = ws.run()
        assert plain.returncode == 0, plain
        catalogue = ws.list_json.read_bytes()
        cos.clear_requests()
        cos.reset_served()

        ws.write_config(cos, private_bucket=private)
        result = ws.run()
        manifest = pictures[1]
        assert result.returncode == 0, result
        assert result.stdout == plain.stdout + summary(len(manifest))
        assert result.stderr == ""
        assert ws.list_json.read_bytes() == catalogue

        # Every request is a signed GET with a Range, and no picture costs more than two.
        requests = object_requests(cos)
        assert requests and all(r.status in (200, 206) for r in requests), [
            (r.path, r.status, r.note) for r in requests if r.status not in (200, 206)]
        assert all(r.method == "GET" and r.headers.get("range", "").startswith("bytes=")
                   for r in requests)
        assert all("range" in r.headers.get("authorization", "") for r in requests)
        served = cos.served
        for obj in cos.objects:
            key = obj.key.decode()
            count, sent = served[key]
            assert 1 <= count <= 2, key
            assert sent <= min(obj.size, 2 * FIRST_READ), key

    rows = store_rows(ws)
    assert set(rows) == set(manifest)
    for key, want in manifest.items():
        row = rows[key]
        assert row["error"] is None, (key, row["error"])
        assert (row["width"], row["height"]) == (want["width"], want["height"]), key
        assert taken_text(row["taken"]) == want["taken"], key
        assert offset_text(row["offset_min"]) == want["offset"], key
        assert camera_name(row["make"], row["model"]) == want["camera"], key
    assert store_catalogue(ws) == len(manifest)
    assert menu_line(ws) == f"📷 图片信息: {len(manifest)} / {len(manifest)} 已读取"


def test_second_pass_asks_for_no_picture(ws, cos, pictures):
    cos.set_objects(bucket_objects(pictures))
    ws.write_config(cos)
    first = ws.run()
    assert first.returncode == 0, first
    cos.clear_requests()

    again = ws.run()
    assert again.returncode == 0, again
    assert again.stdout == listing_lines(cos) + written(len(pictures[1]))
    assert object_requests(cos) == []


def test_changed_picture_read_again_and_removed_one_leaves_the_store(ws, cos, pictures):
    objects = bucket_objects(pictures)
    cos.set_objects(objects)
    ws.write_config(cos)
    assert ws.run().returncode == 0
    before = store_rows(ws)

    changed, removed = objects[0], objects[1]
    changed["data"] = changed["data"] + b"\0"  # another version: another ETag and size
    cos.set_objects([o for o in objects if o is not removed])
    cos.clear_requests()
    result = ws.run()
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(cos) + written(len(objects) - 1) + summary(1)
    assert {r.path for r in object_requests(cos)} == {"/" + changed["key"]}

    after = store_rows(ws)
    assert set(after) == set(before) - {removed["key"]}
    assert after[changed["key"]]["etag"] != before[changed["key"]]["etag"]
    assert after[changed["key"]]["size"] == len(changed["data"])
    assert store_catalogue(ws) == len(objects) - 1


def test_switched_off_reads_nothing(ws, cos, pictures):
    cos.set_objects(bucket_objects(pictures))
    ws.write_config(cos, read_metadata=False)
    result = ws.run()
    assert result.returncode == 0, result
    assert result.stdout == listing_lines(cos) + written(len(pictures[1]))
    assert object_requests(cos) == []
    assert not (ws.dir / STORE_PATH).exists()
    assert menu_line(ws) == "📷 图片信息: 已关闭 (read_metadata = false)"


def test_progress_on_a_terminal_is_cleared(ws, cos, pictures):
    cos.set_objects(bucket_objects(pictures))
    ws.write_config(cos)
    result = ws.run(tty_stderr=True)
    assert result.returncode == 0, result
    assert "📷 正在读取图片信息: " in result.stderr
    assert result.stderr.endswith("\r\033[K")
    assert result.stdout.endswith(summary(len(pictures[1])))


def test_daemon_build_reads_no_picture(ws, cos, daemons, pictures):
    """The daemon's own build of a missing catalogue leaves the pictures to the command."""
    cos.set_objects(bucket_objects(pictures))
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}")
    d = daemons.serving(port)
    assert len(json.loads(ws.list_json.read_bytes())) == len(pictures[1])
    assert f"✅ 成功生成: 已将 {len(pictures[1])} 条文件信息写入 {LIST_PATH}\n" in d.stdout()
    assert object_requests(cos) == []
    assert not (ws.dir / STORE_PATH).exists()


# --------------------------------------------------------------------------
# Nothing costs the catalogue
# --------------------------------------------------------------------------


def test_unusable_store_is_reported_and_the_catalogue_written(ws, cos, pictures):
    cos.set_objects(bucket_objects(pictures))
    ws.write_config(cos)
    (ws.dir / "data").mkdir()
    (ws.dir / STORE_PATH).write_bytes(b"this is no database, only text " * 200)
    result = ws.run()
    assert result.returncode == 0, result
    head = listing_lines(cos) + written(len(pictures[1]))
    assert result.stdout.startswith(head + f"⚠️  图片信息库不可用，跳过读取图片信息: 打开图片信息库 {STORE_PATH} 失败: ")
    assert result.stdout.count("\n") == head.count("\n") + 1
    assert len(json.loads(ws.list_json.read_bytes())) == len(pictures[1])
    assert object_requests(cos) == []
    line = menu_line(ws)
    assert line.startswith(f"📷 图片信息: 无法打开 (打开图片信息库 {STORE_PATH} 失败: "), line


@pytest.mark.parametrize("fault, want", [
    (ObjectFault("403"), "denied"),
    (ObjectFault("404"), "gone"),
    (ObjectFault("500"), "failing"),
    (ObjectFault("500", times=2), "recovering"),
    (ObjectFault("ignore-range"), "ignoring"),
], ids=lambda v: v if isinstance(v, str) else v.kind)
def test_misbehaving_bucket_leaves_the_catalogue_whole(ws, cos, pictures, fault, want):
    objects = bucket_objects(pictures)
    n = len(objects)
    cos.set_objects(objects)
    cos.object_fault = fault
    ws.write_config(cos)
    result = ws.run(timeout=120)
    assert result.returncode == 0, result
    head = listing_lines(cos) + written(n)
    expected = {
        "denied": summary(0, 0, n) + f"⚠️  读取图片信息时无权访问 {n} 张图片，请检查访问密钥的读取权限\n",
        "gone": summary(0, 0, n),
        "failing": summary(0, 0, n),
        "recovering": summary(n),
        "ignoring": summary(n),
    }[want]
    assert result.stdout == head + expected
    assert len(json.loads(ws.list_json.read_bytes())) == n
    served = cos.served
    for obj in objects:
        count, sent = served[obj["key"]]
        if want == "failing":
            assert count == 4, obj["key"]  # the first request and three more after pauses
        elif want in ("denied", "gone"):
            assert count == 1, obj["key"]
    if want in ("recovering", "ignoring"):
        assert len(store_rows(ws)) == n
    if want in ("denied", "gone", "failing"):
        assert store_rows(ws) == {}
        # Not stored, so asked for again once the bucket answers.
        cos.object_fault = None
        cos.reset_served()
        again = ws.run()
        assert again.stdout == head + summary(n)


def test_kill_during_a_pass_leaves_a_store_that_opens_and_a_rerun_completes_it(ws, cos, pictures):
    data = bucket_objects(pictures)[0]["data"]
    count = 1500
    cos.set_objects([{"key": f"photo/many/{i:05d}.jpg", "data": data,
                      "last_modified": "2024-05-01T12:00:00.000Z"} for i in range(count)])
    cos.object_delay_ms = 100
    ws.write_config(cos)
    proc = subprocess.Popen([str(BINARY), "generate-data"], cwd=ws.dir, env=ws.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and sum(r for r, _ in cos.served.values()) < 900:
            time.sleep(0.05)
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == -signal.SIGKILL
    text = out.decode()
    each = min(len(data), FIRST_READ)
    assert text.endswith(written(count) + (
        f"📷 将读取 {count} 张图片的文件头以获取拍摄时间和尺寸，约 {int(count * each / 1e6 + 0.5)} MB"
        f"（每张约 {int(each / 1e3 + 0.5)} KB，只需读取一次）\n")), text

    with sqlite3.connect(str(ws.dir / STORE_PATH)) as db:
        assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    kept = len(store_rows(ws))
    assert 0 < kept < count
    assert menu_line(ws) == f"📷 图片信息: {kept:,} / {count:,} 已读取"

    cos.object_delay_ms = 0
    cos.reset_served()
    result = ws.run(timeout=120)
    assert result.returncode == 0, result
    assert result.stdout.endswith(written(count) + summary(count - kept))
    assert sum(r for r, _ in cos.served.values()) == count - kept
    assert len(store_rows(ws)) == count
    assert menu_line(ws) == f"📷 图片信息: {count:,} / {count:,} 已读取"


def test_menu_before_any_pass(ws, cos):
    ws.write_config(cos)
    assert menu_line(ws) == "📷 图片信息: 尚未读取"
