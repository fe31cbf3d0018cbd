"""The daily task's server step, which looks for the service at the fixed
address localhost:9999. CTest runs this file alone among the users of that
port; each test skips when the port is busy as it starts."""

from __future__ import annotations

import io
import json
import os
import socket

import pytest

from conftest import LIST_PATH, mode_of
from daemon_support import port_9999_free  # noqa: F401
from daemon_support import process_cwd
from daemon_support import (answers, daemon_args, daemons, fetch, make_install,  # noqa: F401
                            own_messages, pid_from_file, run_scheduler_once, scheduler_entries,
                            wait_until)

PORT = 9999

OBJECTS = [
    ("photo/2024/a.jpg", 10, "2024-05-03T10:00:00.000Z"),
    ("photo/2024/b.png", 20, "2024-05-02T10:00:00.000Z"),
    ("photo/c.heic", 30, "2024-05-01T10:00:00.000Z"),
]

DONE = "🔄 开始执行定时任务...\n✅ 定时任务执行完成\n"
REBUILD = ["=== 定时任务开始执行 ===", "开始执行命令: generate-data", "执行数据生成任务"]


# The rebuilds here are followed line by line, so the reading of picture heads after the
# catalogue is switched off (read_metadata = false); test_picture_pass.py tests it.

# Every test here needs the service's fixed port to itself.
pytestmark = pytest.mark.usefixtures("port_9999_free")


def rebuild_output(cos) -> list[tuple[str, str]]:
    return [("out", line) for line in (
        "🔗 正在连接腾讯云COS生成图片列表...",
        f"使用基础 URL: {cos.url}/",
        "扫描前缀: photo/",
        f"✅ 成功生成: 已将 {len(OBJECTS)} 条文件信息写入 {LIST_PATH}",
    )]


def assert_catalogue_written(ws, inst) -> None:
    records = json.loads(ws.list_json.read_bytes())
    assert [r["key"] for r in records] == [k for k, _, _ in OBJECTS]
    assert mode_of(ws.list_json) == 0o644
    # The child ran in the scheduler's working directory, where the daemon serves from;
    # nothing appears beside the executable.
    assert sorted(p.name for p in inst.dir.iterdir()) == ["kel-varda"]


def test_daily_rebuild_with_the_server_already_answering(ws, cos):
    cos.set_objects(OBJECTS)
    inst = make_install(ws, cos, read_metadata=False)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", PORT))
        listener.listen()
        rc, out = run_scheduler_once(ws, inst)
    assert (rc, out) == (0, DONE)
    assert scheduler_entries(inst.log()) == (
        [("log", m) for m in REBUILD] + rebuild_output(cos)
        + [("log", "✅ 数据生成完成"), ("log", "开始执行命令: start-server"),
           ("log", "服务器已在运行，跳过启动"), ("log", "✅ 服务器启动完成")])
    assert_catalogue_written(ws, inst)


def test_daily_rebuild_reads_the_heads_of_new_pictures(ws, cos):
    from PIL import Image

    picture = io.BytesIO()
    Image.new("RGB", (64, 48), (200, 120, 40)).save(picture, "JPEG")
    cos.set_objects([{"key": "photo/2024/a.jpg", "data": picture.getvalue(),
                      "last_modified": "2024-05-03T10:00:00.000Z"}])
    inst = make_install(ws, cos)
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", PORT))
        listener.listen()
        rc, out = run_scheduler_once(ws, inst)
    assert (rc, out) == (0, DONE)
    entries = scheduler_entries(inst.log())
    built = entries.index(("out", f"✅ 成功生成: 已将 1 条文件信息写入 {LIST_PATH}"))
    assert entries[built + 1] == ("out", "📷 图片信息: 新读取 1 张，无法解析 0 张")
    assert entries[built + 2] == ("log", "✅ 数据生成完成")
    assert (inst.work / "data" / "pictures.db").is_file()


def test_daily_rebuild_starts_the_server_when_none_answers(ws, cos, daemons):
    cos.set_objects(OBJECTS)
    inst = make_install(ws, cos, read_metadata=False)  # listening on the default localhost:9999
    daemons.watch_home(inst.home)
    rc, out = run_scheduler_once(ws, inst)
    assert (rc, out) == (0, DONE), inst.log()

    log = inst.log()
    entries = scheduler_entries(log)
    # The started daemon's scheduler shares the log; its line may fall anywhere after the start.
    own = [m for kind, m in entries if kind == "log" and m != "定时任务守护进程开始运行"]
    assert own == REBUILD + ["✅ 数据生成完成", "开始执行命令: start-server", "启动Web服务器...",
                             "✅ 服务器启动完成"], log
    assert entries[3:3 + len(rebuild_output(cos))] == rebuild_output(cos)
    start_at = entries.index(("log", "启动Web服务器..."))
    child = [line for kind, line in entries[start_at:] if kind == "out"]
    assert "🚀 正在后台启动服务..." in child, log
    assert f"✅ Web服务器已启动: http://localhost:{PORT}/" in child, log
    assert_catalogue_written(ws, inst)

    pid = wait_until(lambda: pid_from_file(inst.home), "the started daemon's scheduler.pid")
    args = daemon_args(pid)
    assert args is not None and os.path.realpath(args[0]) == str(inst.exe), args
    assert process_cwd(pid) == os.path.realpath(ws.dir)
    assert os.getpgid(pid) == pid
    assert fetch(PORT, "/list.json").body == inst.list_json.read_bytes()
