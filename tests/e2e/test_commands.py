"""The command line, the configuration file's first run and load failures, and
test mode: everything generate-data does before it talks to the bucket."""

from __future__ import annotations

import re

import pytest

from conftest import CONFIG_PATH, LIST_PATH, mode_of

USAGE = "可用命令: generate-data, daemon\n"

EDIT_AGAIN = "请编辑配置文件后重新运行程序\n"
EXISTS = f"配置文件 {CONFIG_PATH} 已存在，跳过生成。\n"

GENERATED = (
    f"✅ 已生成配置文件: {CONFIG_PATH}\n"
    "\n"
    "📋 配置文件说明:\n"
    "   1. 请编辑配置文件，填入您的腾讯云 COS 凭据\n"
    "   2. 以下为配置文件中需要修改的重要项目:\n"
    "      - secret_id: 替换为您的真实 Secret ID\n"
    "      - secret_key: 替换为您的真实 Secret Key\n"
    "      - bucket: 替换为您的真实存储桶名称\n"
    "      - region: 确认地域是否正确\n"
    "   3. 编辑完成后重新运行程序即可\n"
    f"✅ 已生成默认配置文件: {CONFIG_PATH}\n"
    + EDIT_AGAIN
)

# The default file, line by line; line 9 (custom_domain) is checked apart
# because its placeholder address is ours to choose.
DEFAULT_LINES = [
    "# Kel-Varda 腾讯云 COS 相册工具配置文件",
    "",
    "# 腾讯云 COS 配置",
    'secret_id = "AKID' + "x" * 36 + '"' + " " * 5 + "# 访问密钥 ID",
    'secret_key = "' + "x" * 32 + '"' + " " * 12 + "# 访问密钥 Key",
    'bucket = "example-bucket-1250000000"' + " " * 23 + "# 存储桶名称",
    'region = "ap-shanghai"' + " " * 38 + "# COS 地域",
    'prefix = "photo/"' + " " * 43 + "# 扫描前缀",
    None,
    "",
    "# Web 服务器配置",
    "enable_web_server = true" + " " * 4 + "# 是否启用 Web 服务器",
    'listen_addr = "localhost:9999"' + " " * 4 + "# 监听地址",
    'base_path = "/"' + " " * 13 + "# URL 基础路径",
    "test_mode = false" + " " * 10 + "# 测试模式：跳过 COS 连接",
    "check_connection = true" + " " * 4 + "# 是否检查 COS 连接",
    "read_metadata = true" + " " * 7 + "# 是否读取图片的拍摄时间和尺寸",
]


def split_after(stdout: str, prefix: str) -> str:
    """Asserts stdout starts with prefix and gives what follows it."""
    assert stdout.startswith(prefix), stdout
    return stdout[len(prefix):]


@pytest.mark.parametrize("arg", ["Daemon", "generate", "generate-data2", "GENERATE-DATA", ""])
def test_unknown_command(run, workdir, arg):
    result = run([arg, "generate-data"])
    assert result.returncode == 1
    assert result.stdout == f"未知命令: {arg}\n" + USAGE
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("arg", ["help", "--help", "-h"])
def test_help_lists_every_command(run, workdir, arg):
    result = run(arg)
    assert result.returncode == 0
    for command in ("generate-data", "daemon", "start-server", "share [--reset]", "help",
                    "--version"):
        assert f"kel-varda {command} " in result.stdout, command
    assert "打开交互菜单" in result.stdout
    assert "config/config.toml" in result.stdout
    assert "未知命令" not in result.stdout
    assert list(workdir.iterdir()) == []


def test_version(run, workdir):
    result = run("--version")
    assert result.returncode == 0
    assert re.fullmatch(r"kel-varda \d+\.\d+\.\d+\n", result.stdout), result.stdout
    assert list(workdir.iterdir()) == []


def test_first_run_writes_default_config(run, ws):
    result = run("generate-data")
    assert result.returncode == 0, result
    rest = split_after(result.stdout, f"加载配置失败: 无法读取配置文件 {CONFIG_PATH}: ")
    reason, _, tail = rest.partition("\n")
    assert reason.strip()
    assert tail == GENERATED
    assert result.stderr == ""

    assert not (ws.dir / "data").exists()
    assert mode_of(ws.dir / "config") == 0o755
    assert mode_of(ws.config) == 0o600
    text = ws.config.read_bytes().decode("utf-8")
    assert text.endswith("\n") and not text.endswith("\n\n")
    lines = text[:-1].split("\n")
    assert len(lines) == len(DEFAULT_LINES) == 17
    for number, (got, want) in enumerate(zip(lines, DEFAULT_LINES), start=1):
        if want is not None:
            assert got == want, f"line {number}"
    domain = re.fullmatch(r'custom_domain = "(https://[^"\s]+)"( +)# 自定义域名（可选）', lines[8])
    assert domain, lines[8]
    assert lines[8].index("#") == lines[7].index("#")


def test_unedited_default_config_is_refused(run, ws):
    assert run("generate-data").returncode == 0
    default_text = ws.config.read_bytes()
    (ws.dir / "data").mkdir()
    ws.list_json.write_bytes(b"[]")

    result = run("generate-data")
    assert result.returncode == 0
    assert result.stdout == (
        "加载配置失败: 配置验证失败: 检测到示例配置，请使用真实的腾讯云COS凭据\n" + EXISTS + EDIT_AGAIN)
    assert ws.config.read_bytes() == default_text
    assert ws.list_json.read_bytes() == b"[]"


@pytest.mark.parametrize("overrides, message", [
    (dict(region="sa-saopaulo"), "region 格式无效，应该以区域前缀开头，如 'ap-shanghai'"),
    (dict(secret_key="k" * 29), "secret_key 长度不足，至少需要30位字符"),
    (dict(base_path="gallery/"), "base_path 必须以 '/' 开头"),
    (dict(bucket="my-example-bucket-1250000000"), "检测到示例配置，请使用真实的腾讯云COS凭据"),
    ({k: None for k in ("secret_id", "secret_key", "bucket", "region", "prefix",
                        "custom_domain", "enable_web_server", "listen_addr", "base_path",
                        "check_connection")} | {"test_mode": True},
     "secret_id 不能为空，请编辑配置文件"),
])
def test_invalid_config_goes_the_default_config_way(run, ws, overrides, message):
    ws.write_config(**overrides)
    before = ws.config.read_bytes()
    result = run("generate-data")
    assert (result.returncode, result.stdout) == (
        0, f"加载配置失败: 配置验证失败: {message}\n" + EXISTS + EDIT_AGAIN)
    assert ws.config.read_bytes() == before
    assert not (ws.dir / "data").exists()


@pytest.mark.parametrize("case", ["wrong type", "directory", "bad bucket_url"])
def test_config_that_cannot_load(run, ws, case):
    if case == "wrong type":
        ws.write_config(enable_web_server="yes")
        lead = f"加载配置失败: 无法解析配置文件 {CONFIG_PATH}: "
    elif case == "directory":
        ws.config.mkdir(parents=True)
        lead = f"加载配置失败: 无法读取配置文件 {CONFIG_PATH}: "
    else:
        ws.write_config(bucket_url="ftp://127.0.0.1:1")
        lead = "加载配置失败: 配置验证失败: "
    result = run("generate-data")
    assert result.returncode == 0, result
    reason = split_after(result.stdout, lead)
    assert reason.endswith("\n" + EXISTS + EDIT_AGAIN), result.stdout
    assert reason[: -len(EXISTS + EDIT_AGAIN)].strip()
    if case == "bad bucket_url":
        assert "bucket_url" in reason
    assert not (ws.dir / "data").exists()


TEST_MODE_LINE = "🧪 测试模式：跳过COS连接，使用现有数据文件\n"


def test_test_mode_without_catalogue(run, ws, cos):
    ws.write_config(cos, test_mode=True, check_connection=True)
    result = run("generate-data")
    assert result.returncode == 1
    assert result.stdout == (
        TEST_MODE_LINE
        + f"❌ 测试模式失败：找不到数据文件 {LIST_PATH}\n"
        + f"请先创建 {LIST_PATH} 文件或关闭测试模式\n")
    data = ws.dir / "data"
    assert data.is_dir() and list(data.iterdir()) == []
    assert mode_of(data) == 0o755
    assert cos.requests == []


def test_test_mode_with_catalogue_leaves_it_alone(run, ws, cos):
    # test mode also lifts the example-configuration rule
    ws.write_config(cos, test_mode=True, check_connection=True, secret_id="AKID" + "x" * 36,
                    secret_key="x" * 32, bucket="example-bucket-1250000000")
    (ws.dir / "data").mkdir()
    ws.list_json.write_bytes(b"not even json")
    ws.list_json.chmod(0o600)
    before = ws.list_json.stat()

    result = run(["generate-data", "extra"])
    assert result.returncode == 0
    assert result.stdout == TEST_MODE_LINE + f"✅ 测试模式：使用现有数据文件 {LIST_PATH}\n"
    assert result.stderr == ""
    after = ws.list_json.stat()
    assert ws.list_json.read_bytes() == b"not even json"
    assert (after.st_ino, after.st_mtime_ns, mode_of(ws.list_json)) == (
        before.st_ino, before.st_mtime_ns, 0o600)
    assert cos.requests == []
