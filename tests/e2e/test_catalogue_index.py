"""The summary and batch answers on list.json from a running daemon, over a catalogue that
generate-data wrote from an emulated bucket: the folder tree, totals and months; batches that
are the catalogue's own record text; the random order a seed gives; the whole catalogue
unchanged for every other query."""

from __future__ import annotations

import gzip
import json
import re
from urllib.parse import quote

import pytest

from daemon_support import Conn, daemons, fetch, free_port  # noqa: F401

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
                        ("part=batch&view=date&from=0&count=0", "count")]:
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
