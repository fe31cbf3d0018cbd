"""generate-data when the bucket refuses, answers nonsense, hangs or cannot be
reached, and when the catalogue cannot be written: a message, status 1, and an
existing catalogue left exactly as it was."""

from __future__ import annotations

import socket
import subprocess
import time

import pytest

from conftest import BINARY, LIST_PATH, SECRET_KEY, mode_of

CHECKING = "🔍 检查COS连接状态...\n"
CONNECTING = "🔗 正在连接腾讯云COS生成图片列表...\n"
CHECK_HINT = "💡 提示: 请检查配置文件中的COS凭据是否正确\n"
LIST_HINT = "💡 提示: 请检查配置文件中的COS凭据是否正确，或启用测试模式\n"

HEAD_FAILED = "❌ COS连接检查失败: COS连接测试失败: COS连接失败: "
PROBE_FAILED = "❌ COS连接检查失败: COS读取权限验证失败: "
LIST_FAILED = "❌ 遍历 COS 对象失败: 获取 COS 对象列表失败: "

OLD_CATALOGUE = b'[\n  {\n    "key": "old"\n  }\n]'


def listing_lines(base: str) -> str:
    return CONNECTING + f"使用基础 URL: {base}\n扫描前缀: photo/\n"


def assert_failure(stdout: str, lead: str, tail: str) -> str:
    """stdout is lead, a non-empty client error, then tail; gives the error."""
    assert stdout.startswith(lead), stdout
    assert stdout.endswith(tail), stdout
    reason = stdout[len(lead): len(stdout) - len(tail)]
    assert reason.endswith("\n") and reason.strip(), stdout
    return reason


@pytest.fixture
def old_catalogue(ws):
    """An existing catalogue that every failure must leave alone."""
    (ws.dir / "data").mkdir()
    ws.list_json.write_bytes(OLD_CATALOGUE)
    ws.list_json.chmod(0o640)
    before = ws.list_json.stat()
    yield
    after = ws.list_json.stat()
    assert ws.list_json.read_bytes() == OLD_CATALOGUE
    assert (after.st_ino, mode_of(ws.list_json)) == (before.st_ino, 0o640)
    assert [p.name for p in (ws.dir / "data").iterdir()] == ["list.json"]


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# (case, emulator mode, config changes, check_connection, where it fails,
#  statuses the emulator answered)
CASES = [
    ("deny-list", "deny-list", {}, True, "probe", [200, 403]),
    ("deny-head", "deny-head", {}, True, "head", [403]),
    ("no-bucket", "no-bucket", {}, True, "head", [404]),
    ("wrong key", "normal", dict(secret_key=SECRET_KEY[:-1] + "X"), True, "head", [403]),
    ("wrong id", "normal", dict(secret_id="AKIDsomeoneElse00000000000"), True, "head", [403]),
    ("not-xml", "not-xml", {}, True, "probe", [200, 200]),
    ("refused", "normal", dict(bucket_url="refused"), True, "head", []),
    ("deny-list", "deny-list", {}, False, "list", [403]),
    ("no-bucket", "no-bucket", {}, False, "list", [404]),
    ("wrong key", "normal", dict(secret_key=SECRET_KEY[:-1] + "X"), False, "list", [403]),
    ("not-xml", "not-xml", {}, False, "list", [200]),
    ("truncated-empty", "truncated-empty", {}, False, "list", [200, 200, 200]),
    ("refused", "normal", dict(bucket_url="refused"), False, "list", []),
]


@pytest.mark.parametrize("case, mode, changes, check, where, statuses", CASES,
                         ids=[f"{c[0]}-{'check' if c[3] else 'list'}" for c in CASES])
def test_bucket_failure(run, ws, cos, old_catalogue, case, mode, changes, check, where,
                        statuses):
    cos.set_objects([(f"photo/{i:04d}.jpg", i, "2024-05-01T00:00:00Z") for i in range(1500)])
    cos.mode = mode
    if changes.get("bucket_url") == "refused":
        changes = dict(changes, bucket_url=f"http://127.0.0.1:{_closed_port()}")
    ws.write_config(cos, check_connection=check, **changes)
    base = changes.get("bucket_url", cos.url) + "/"

    result = run("generate-data")
    assert result.returncode == 1, result
    if where == "head":
        assert_failure(result.stdout, CHECKING + HEAD_FAILED, CHECK_HINT)
    elif where == "probe":
        assert_failure(result.stdout, CHECKING + PROBE_FAILED, CHECK_HINT)
    else:
        assert_failure(result.stdout, listing_lines(base) + LIST_FAILED, LIST_HINT)
    assert [r.status for r in cos.requests] == statuses


def test_bucket_that_never_answers(run, ws, cos, old_catalogue):
    cos.set_objects([("photo/a.jpg", 1, "2024-05-01T00:00:00Z")])
    cos.mode = "hang"
    ws.write_config(cos)
    started = time.monotonic()
    result = run("generate-data", timeout=150)
    elapsed = time.monotonic() - started
    assert result.returncode == 1, result
    assert_failure(result.stdout, listing_lines(cos.url + "/") + LIST_FAILED, LIST_HINT)
    assert elapsed >= 50, f"gave up after {elapsed:.0f} s while the transfer stalled"
    assert len(cos.requests) == 1


@pytest.mark.parametrize("case", ["data is a file", "data is a file in test mode",
                                  "list.json is a directory"])
def test_catalogue_cannot_be_written(run, ws, cos, case):
    cos.set_objects([("photo/a.jpg", 1, "2024-05-01T00:00:00Z")])
    ws.write_config(cos, test_mode=case.endswith("test mode"))
    if case.startswith("data is a file"):
        (ws.dir / "data").write_bytes(b"just a file")
    else:
        ws.list_json.mkdir(parents=True)
        (ws.list_json / "keep").write_bytes(b"")

    result = run("generate-data")
    assert result.returncode == 1, result
    if case == "data is a file":
        assert_failure(result.stdout, listing_lines(cos.url + "/") + "创建数据目录 data 失败: ", "")
    elif case == "data is a file in test mode":
        assert_failure(result.stdout, "🧪 测试模式：跳过COS连接，使用现有数据文件\n创建数据目录 data 失败: ",
                       "")
        assert cos.requests == []
    else:
        assert_failure(result.stdout, listing_lines(cos.url + "/") + f"写入文件 {LIST_PATH} 失败: ",
                       "")
        assert [p.name for p in (ws.dir / "data").iterdir()] == ["list.json"]
        assert [p.name for p in ws.list_json.iterdir()] == ["keep"]
    if case.startswith("data is a file"):
        assert (ws.dir / "data").read_bytes() == b"just a file"


def test_write_failing_part_way_leaves_the_old_catalogue(ws, cos, old_catalogue):
    # About 2.3 MB of catalogue against a 1.5 MiB file-size limit: the first megabyte reaches
    # the temporary file, then a write fails with EFBIG while records are still being added.
    cos.set_objects([(f"photo/2024/img_{i:05d}.jpg", i, "2024-05-01T00:00:00.000Z")
                     for i in range(10_000)])
    ws.write_config(cos)
    result = subprocess.run(
        ["bash", "-c", 'trap "" XFSZ; ulimit -f 1536; exec "$0" generate-data', str(BINARY)],
        cwd=ws.dir, env=ws.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert result.returncode == 1, result
    assert result.stdout.decode() == (listing_lines(cos.url + "/") +
                                      f"写入文件 {LIST_PATH} 失败: write {LIST_PATH}: File too large\n")
