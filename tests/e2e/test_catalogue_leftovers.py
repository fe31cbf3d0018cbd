"""A catalogue build cleans up after builds that were killed while writing."""

from __future__ import annotations

import json
import subprocess


def test_build_removes_temporary_files_of_killed_builds_only(run, ws, cos):
    cos.set_objects([("photo/a.jpg", 10, "2024-05-03T10:00:00.000Z")])
    # The folder's files are counted: the picture store beside the catalogue stays out.
    ws.write_config(cos, read_metadata=False)
    data = ws.list_json.parent
    data.mkdir()
    ended = subprocess.Popen(["true"])
    ended.wait()  # its id now names no process: a writer killed part way
    live = subprocess.Popen(["sleep", "300"])
    try:
        abandoned = [data / f".list.json.{ended.pid}.0123456789abcdef.tmp",
                     data / f".list.json.{ended.pid}.fedcba9876543210.tmp"]
        writing = data / f".list.json.{live.pid}.0123456789abcdef.tmp"
        for path in abandoned + [writing]:
            path.write_text('[\n  {\n    "url": "', encoding="utf-8")
        result = run("generate-data")
        assert result.returncode == 0, result
        assert sorted(p.name for p in data.iterdir()) == sorted(["list.json", writing.name])
        assert [r["key"] for r in json.loads(ws.list_json.read_bytes())] == ["photo/a.jpg"]
    finally:
        live.kill()
        live.wait()
