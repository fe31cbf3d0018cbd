"""The daemon's own daily build: where it runs, and what its child inherits.

The build falls due at 03:00 local time. The daemon is given a time zone (TZ) in
which 03:00 is a few seconds away, so its real scheduler starts the real child
soon after the daemon starts."""

from __future__ import annotations

import datetime
import json
import os
import shutil
from pathlib import Path

from daemon_support import (answers, daemons, fetch, free_port, own_messages,  # noqa: F401
                            require_binary, wait_until, end_pid, pid_alive, all_pids, parent_of,
                            process_args, process_cwd)

OBJECTS = [
    ("photo/2024/a.jpg", 10, "2024-05-03T10:00:00.000Z"),
    ("photo/2024/b.png", 20, "2024-05-02T10:00:00.000Z"),
    ("photo/c.heic", 30, "2024-05-01T10:00:00.000Z"),
]
OLD_CATALOGUE = '[\n  {\n    "key": "photo/old.jpg"\n  }\n]'

# Time from the daemon's start to its due run: enough for the scheduler to take its first
# next-run time before 03:00 even on a loaded machine.
LEAD_SECONDS = 8


def tz_with_three_oclock_in(seconds: int) -> str:
    """A POSIX TZ whose local time reaches 03:00:00 that many seconds from now."""
    now = datetime.datetime.now(datetime.timezone.utc)
    utc_of_day = (now.hour * 3600 + now.minute * 60 + now.second)
    local_of_day = 3 * 3600 - seconds
    offset = (local_of_day - utc_of_day) % 86400  # local = UTC + offset
    if offset > 43200:
        offset -= 86400
    # POSIX writes the offset the other way round: "KVT-01:00" is one hour east of UTC.
    sign = "-" if offset > 0 else "+"
    offset = abs(offset)
    return f"KVT{sign}{offset // 3600:02d}:{offset // 60 % 60:02d}:{offset % 60:02d}"


def install_copy(root: Path) -> Path:
    """The executable alone in a directory of its own, away from the working directory."""
    inst = root / "install"
    inst.mkdir()
    exe = inst / "kel-varda"
    shutil.copy2(require_binary(), exe)
    return exe


def schedule_on(home: Path) -> None:
    state = home / ".kel-varda" / "scheduler_state.json"
    state.parent.mkdir(parents=True, exist_ok=True)
    state.write_text('{\n  "user_stopped": false,\n  "scheduled": true\n}', encoding="utf-8")


def scheduler_log(home: Path) -> str:
    try:
        return (home / ".kel-varda" / "scheduler.log").read_text("utf-8", "backslashreplace")
    except FileNotFoundError:
        return ""


def children_of(pid: int) -> list[int]:
    return [child for child in all_pids() if parent_of(child) == pid]


def prepare(ws, cos) -> tuple[int, Path, dict]:
    port = free_port()
    ws.write_config(cos, listen_addr=f"127.0.0.1:{port}")
    ws.list_json.parent.mkdir()
    ws.list_json.write_text(OLD_CATALOGUE, encoding="utf-8")
    schedule_on(ws.home)
    exe = install_copy(ws.dir.parent)
    env = dict(ws.env, TZ=tz_with_three_oclock_in(LEAD_SECONDS))
    return port, exe, env


def test_daily_build_refreshes_the_catalogue_the_daemon_serves(ws, cos, daemons):
    cos.set_objects(OBJECTS)
    port, exe, env = prepare(ws, cos)
    d = daemons.start(env=env, binary=exe)
    d.wait_listening(port)
    assert fetch(port, "/list.json").body == OLD_CATALOGUE.encode()

    # The whole run, its server step included: that step's child must not outlive the test
    # (finding the daemon gone, it would start one).
    wait_until(lambda: "✅ 服务器启动完成" in own_messages(scheduler_log(ws.home)),
               f"the daily run\n{scheduler_log(ws.home)}\n{d.describe()}",
               timeout=LEAD_SECONDS + 60)
    assert "✅ 数据生成完成" in own_messages(scheduler_log(ws.home))
    records = json.loads(fetch(port, "/list.json").body)
    assert [r["key"] for r in records] == [k for k, _, _ in OBJECTS]
    # Nothing was made beside the executable.
    assert sorted(p.name for p in exe.parent.iterdir()) == ["kel-varda"]


def test_stopping_the_daemon_during_its_daily_build_frees_the_port_at_once(ws, cos, daemons):
    # The build's child waits on a bucket that never answers, so it outlives the daemon.
    cos.mode = "hang"
    port, exe, env = prepare(ws, cos)
    d = daemons.start(env=env, binary=exe)
    d.wait_listening(port)
    wait_until(lambda: cos.requests, f"the daily build to reach the bucket\n{d.describe()}",
               timeout=LEAD_SECONDS + 60)
    builds = children_of(d.pid)
    try:
        assert len(builds) == 1, builds
        build = builds[0]
        assert process_args(build) == [str(exe), "generate-data"]
        assert process_cwd(build) == os.path.realpath(ws.dir)

        assert d.stop() == 0, d.describe()
        assert pid_alive(build)
        # No descriptor of the daemon lives on in the build: nothing accepts on the port, and a
        # new daemon can listen there.
        assert not answers(port)
        again = daemons.start(env=ws.env)
        again.wait_listening(port)
        assert fetch(port, "/health").status == 200
    finally:
        for pid in builds:
            end_pid(pid)
