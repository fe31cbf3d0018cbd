"""The summary and batch answers on list.json from a running daemon, over a catalogue that
generate-data wrote from an emulated bucket: the folder tree, totals and months; batches that
are the catalogue's own record text; the random order a seed gives; the whole catalogue
unchanged for every other query; the timeline, months and details a picture store gives
while it is written beside the running daemon."""

from __future__ import annotations

import gzip
import json
import os
import re
import subprocess
from pathlib import Path
from urllib.parse import quote

import pytest

from conftest import REPO
from daemon_support import Conn, daemons, fetch, free_port, wait_until  # noqa: F401

JSON_TYPE = "application/json; charset=utf-8"
PLAIN = "text/plain; charset=utf-8"

OBJECTS = [
    ("photo/2024/05/海边 1.jpg", 100, "2024-05-20T10:00:00Z"),
    ("photo/2024/05/clip.mp4", 100, "2024-05-19T10:00:00Z"),
    ("photo/2024/04/a&b<c>.png", 100, "2024-04-30T10:00:00Z"),
    ("photo/2024/04/d.heic", 100, "2024-04-02T10:00:00Z"),
    ("photo/2023/12/e.jpg", 100, "2023-12-30T10:00:00Z"),
    ("photo/2023/12/f.JPG", 100, "2023-12-01T10:00:00Z"),
    ("photo/2023/12/notes.txt", 100, "2023-12-01T09:00:00Z"),
    ("photo/2023/旅行 云南/g.webp", 100, "2023-11-15T10:00:00Z"),
] + [(f"photo/2022/{i:03d}.jpg", 100, f"2022-{i % 12 + 1:02d}-10T10:00:00Z") for i in range(60)]


@pytest.fixture
def gallery(ws, cos, daemons):
    cos.set_objects(OBJECTS)
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}")
    result = ws.run(["generate-data"])
    assert result.returncode == 0, result
    daemons.serving(port)
    return port


def records_of(text: str) -> list[str]:
    """The text of each record of a catalogue as generate-data writes it."""
    return re.findall(r"\{\n.*?\n  \}", text, flags=re.S)


def pictures_of(text: str) -> list[str]:
    return [r for r in records_of(text) if json.loads(r)["type"].startswith("image")]


def folder_of(record: str) -> str:
    key = json.loads(record)["key"]
    return key[len("photo/"):key.rfind("/")] if key.count("/") > 1 else ""


def in_folder(record: str, folder: str) -> bool:
    return folder == "" or (folder_of(record) + "/").startswith(folder + "/")


def month_of(record: str) -> str:
    date = json.loads(record)["lastModified"]
    return date[:7] if re.match(r"\d{4}-\d{2}", date) else ""


def get(port: int, query: str, headers=()):
    return fetch(port, "/list.json?" + query, headers=headers)


def test_summary_gives_the_folders_totals_and_months(gallery, ws):
    text = ws.list_json.read_text(encoding="utf-8")
    pictures = pictures_of(text)
    assert len(pictures) == 66

    folders = {}
    for record in pictures:
        parts = folder_of(record).split("/") if folder_of(record) else []
        for depth in range(1, len(parts) + 1):
            path = "/".join(parts[:depth])
            folders[path] = folders.get(path, 0) + 1

    for folder in ["", "2023", "2023/旅行 云南", "2024/04", "2022", "nowhere"]:
        resp = get(gallery, "part=summary&folder=" + quote(folder))
        assert resp.status == 200
        assert resp.header("Content-Type") == JSON_TYPE
        assert resp.header("Cache-Control") == "no-cache"
        summary = json.loads(resp.body)
        assert list(summary) == ["version", "total", "base", "folders", "count", "months"]
        assert summary["total"] == 66
        assert summary["base"] == "photo/"
        assert summary["folders"] == sorted([[p, n] for p, n in folders.items()],
                                            key=lambda f: f[0].encode())
        mine = [r for r in pictures if in_folder(r, folder)]
        months = {}
        for record in mine:
            months[month_of(record)] = months.get(month_of(record), 0) + 1
        assert summary["count"] == len(mine)
        assert summary["months"] == [[m, n] for m, n in months.items()]
    assert json.loads(get(gallery, "part=summary&folder=nowhere").body)["months"] == []


def test_batches_are_the_catalogues_own_record_text(gallery, ws):
    text = ws.list_json.read_text(encoding="utf-8")
    pictures = pictures_of(text)
    for folder in ["", "2024", "2023/12"]:
        mine = [r for r in pictures if in_folder(r, folder)]
        want = "[" + ",".join(mine[3:8]) + "]"
        resp = get(gallery, f"part=batch&view=date&folder={quote(folder)}&from=3&count=5")
        assert resp.status == 200
        assert resp.header("Content-Type") == JSON_TYPE
        assert resp.body == want.encode()
        whole = get(gallery, f"part=batch&view=date&folder={quote(folder)}&from=0&count=200")
        assert whole.body == ("[" + ",".join(mine) + "]").encode()
        assert get(gallery, f"part=batch&view=date&folder={quote(folder)}&from={len(mine)}"
                            "&count=30").body == b"[]"


def test_random_batches_show_every_picture_once_in_the_seeds_order(gallery, ws):
    pictures = pictures_of(ws.list_json.read_text(encoding="utf-8"))
    orders = []
    for seed in [1, 2 ** 53 - 1]:
        shown = []
        for start in range(0, 90, 30):
            resp = get(gallery, f"part=batch&view=random&seed={seed}&from={start}&count=30")
            assert resp.status == 200
            batch = json.loads(resp.body)
            assert len(batch) == max(0, min(30, 66 - start))
            shown += records_of(resp.body.decode())
        assert sorted(shown) == sorted(pictures), "a picture repeated or left out"
        orders.append(shown)
    assert orders[0] != orders[1] and orders[0] != pictures
    # A reload with the same seed gives the same batch.
    again = get(gallery, "part=batch&view=random&seed=1&from=30&count=30")
    assert again.body == get(gallery, "part=batch&view=random&seed=1&from=30&count=30").body


def test_bad_parameters_are_400(gallery):
    for query, name in [("part=batch&view=random&from=0&count=30", "seed"),
                        ("part=batch&view=shuffle&seed=1&from=0&count=30", "view"),
                        ("part=batch&view=date&from=x&count=30", "from"),
                        ("part=batch&view=date&from=0&count=201", "count"),
                        ("part=batch&view=date&from=0&count=0", "count"),
                        ("part=batch&view=date&from=0&count=30&details=2", "details"),
                        ("part=batch&view=random&seed=1&from=0&count=30&details=", "details")]:
        resp = get(gallery, query)
        assert resp.status == 400, query
        assert resp.header("Content-Type") == PLAIN
        assert resp.body == f'{{"error": "请求参数无效: {name}"}}\n'.encode()


def test_the_whole_catalogue_is_unchanged_for_every_other_query(gallery, ws):
    text = ws.list_json.read_bytes()
    plain = fetch(gallery, "/list.json")
    assert plain.status == 200 and plain.body == text
    assert plain.header("Cache-Control") == "public, max-age=300"
    for query in ["x=1", "part=all", "part=", "part=summaryx&folder=2024"]:
        resp = get(gallery, query)
        assert resp.status == 200 and resp.body == text, query
        assert resp.header("ETag") == plain.header("ETag")
    packed = fetch(gallery, "/list.json?part=other", headers=[("Accept-Encoding", "gzip")])
    assert packed.header("Content-Encoding") == "gzip"
    assert gzip.decompress(packed.body) == text
    with Conn(gallery) as c:
        c.send(c.request_bytes("GET", "/list.json", [("If-None-Match", plain.header("ETag"))]))
        unchanged = c.read_response(head=True)  # a 304 has no body
    assert unchanged.status == 304


def test_other_json_has_no_records_to_answer_with(gallery, ws):
    ws.list_json.write_text('{"files": []}', encoding="utf-8")
    for query in ["part=summary", "part=batch&view=date&from=0&count=30"]:
        resp = get(gallery, query)
        assert resp.status == 500
        assert resp.body == '{"error": "数据文件格式错误"}\n'.encode()
    assert fetch(gallery, "/list.json").body == b'{"files": []}'


# --------------------------------------------------------------------------
# With a picture store
# --------------------------------------------------------------------------

STORE_FILL = Path(os.environ.get("KV_STORE_FILL")
                  or REPO / "build" / "tests" / "support" / "kv-store-fill")


def fill_store(ws, rows: list[dict]) -> None:
    """Writes the rows into the workspace's data/pictures.db as a pass would."""
    if not STORE_FILL.exists():
        if os.environ.get("KV_STORE_FILL"):
            pytest.fail(f"KV_STORE_FILL={STORE_FILL} does not exist")
        pytest.skip(f"{STORE_FILL} is not built")
    lines = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows)
    done = subprocess.run([str(STORE_FILL), str(ws.dir / "data" / "pictures.db")],
                          input=lines.encode(), capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()


def wall_date(record: str, taken: dict) -> str:
    """The date a picture has on the timeline: its capture time where the store has one,
    else its upload time as written; "" for none."""
    key = json.loads(record)["key"]
    if key in taken:
        return taken[key]
    date = json.loads(record)["lastModified"]
    return date[:19] if re.match(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}", date) else ""


def timeline(pictures: list[str], taken: dict) -> list[str]:
    # Newest first; Python's sort is stable, reverse=True included, so equal dates keep
    # catalogue order.
    dated = sorted((r for r in pictures if wall_date(r, taken)), key=lambda r: wall_date(r, taken),
                   reverse=True)
    return dated + [r for r in pictures if not wall_date(r, taken)]


def months_of(records: list[str], taken: dict) -> list[list]:
    months: dict[str, int] = {}
    for record in records:
        month = wall_date(record, taken)[:7]
        months[month] = months.get(month, 0) + 1
    return [[m, n] for m, n in months.items()]


def test_a_store_written_beside_the_daemon_orders_the_timeline(gallery, ws):
    pictures = pictures_of(ws.list_json.read_text(encoding="utf-8"))
    before = get(gallery, "part=summary")
    before_batch = get(gallery, "part=batch&view=date&from=0&count=200&details=1")
    assert json.loads(before_batch.body) == {"records": json.loads("[" + ",".join(pictures) + "]"),
                                             "details": [None] * len(pictures)}

    rows = [
        {"key": "photo/2022/005.jpg", "etag": "e1", "size": 100, "taken": "2025-03-01T08:00:00",
         "offset": "+08:00", "width": 4000, "height": 3000, "make": "Canon",
         "model": "Canon EOS R5"},
        {"key": "photo/2024/05/海边 1.jpg", "etag": "e2", "size": 100,
         "taken": "2019-07-01T12:00:00", "width": 3000, "height": 4000},
        {"key": "photo/2023/旅行 云南/g.webp", "etag": "e3", "size": 100, "width": 640,
         "height": 480, "make": "SONY", "model": "ILCE-7M4"},
        {"key": "photo/2023/12/e.jpg", "etag": "e4", "size": 100, "error": "not a picture"},
        {"key": "photo/2024/05/clip.mp4", "etag": "e5", "size": 100, "taken": "2030-01-01T00:00:00"},
    ]
    fill_store(ws, rows)
    taken = {"photo/2022/005.jpg": "2025-03-01T08:00:00",
             "photo/2024/05/海边 1.jpg": "2019-07-01T12:00:00"}
    # The daemon looks at the store about once a second (and each poll counts against the
    # client's request budget).
    wait_until(lambda: get(gallery, "part=summary").header("ETag") != before.header("ETag"),
               "the store's dates in the summary", interval=0.25)

    for folder in ["", "2022", "2023", "2024/05"]:
        mine = timeline([r for r in pictures if in_folder(r, folder)], taken)
        summary = json.loads(get(gallery, "part=summary&folder=" + quote(folder)).body)
        assert summary["months"] == months_of(mine, taken), folder
        assert summary["count"] == len(mine)
        whole = get(gallery, f"part=batch&view=date&folder={quote(folder)}&from=0&count=200")
        assert whole.body == ("[" + ",".join(mine) + "]").encode(), folder
        part = get(gallery, f"part=batch&view=date&folder={quote(folder)}&from=1&count=3")
        assert part.body == ("[" + ",".join(mine[1:4]) + "]").encode(), folder
    assert json.loads(get(gallery, "part=summary").body)["months"][0] == ["2025-03", 1]

    detailed = get(gallery, "part=batch&view=date&from=0&count=200&details=1")
    assert detailed.status == 200
    assert detailed.header("Content-Type") == JSON_TYPE
    order = timeline(pictures, taken)
    want = {
        "photo/2022/005.jpg": '{"w":4000,"h":3000,"taken":"2025-03-01T08:00:00",'
                              '"offset":"+08:00","camera":"Canon EOS R5"}',
        "photo/2024/05/海边 1.jpg": '{"w":3000,"h":4000,"taken":"2019-07-01T12:00:00"}',
        "photo/2023/旅行 云南/g.webp": '{"w":640,"h":480,"camera":"SONY ILCE-7M4"}',
    }
    details = ",".join(want.get(json.loads(r)["key"], "null") for r in order)
    assert detailed.body == ('{"records":[' + ",".join(order) + '],"details":[' + details
                             + "]}").encode()
    # The random view shows the pictures it showed before, each with its details.
    plain = get(gallery, "part=batch&view=random&seed=9&from=0&count=30")
    with_details = json.loads(get(gallery, "part=batch&view=random&seed=9&from=0&count=30"
                                           "&details=1").body)
    assert with_details["records"] == json.loads(plain.body)
    assert [json.dumps(d, ensure_ascii=False, separators=(",", ":")) if d else "null"
            for d in with_details["details"]] == [
        want.get(r["key"], "null") for r in with_details["records"]]

    # A later write shows too, and the answers' tags move with it.
    tag = detailed.header("ETag")
    fill_store(ws, [dict(rows[1], taken="2026-01-01T00:00:00")])
    taken["photo/2024/05/海边 1.jpg"] = "2026-01-01T00:00:00"
    wait_until(lambda: get(gallery, "part=batch&view=date&from=0&count=200&details=1")
               .header("ETag") != tag, "the second write in the answers", interval=0.25)
    assert get(gallery, "part=batch&view=date&from=0&count=200").body == (
        "[" + ",".join(timeline(pictures, taken)) + "]").encode()
    # The whole catalogue is the file as it is, store or not.
    assert fetch(gallery, "/list.json").body == ws.list_json.read_bytes()
