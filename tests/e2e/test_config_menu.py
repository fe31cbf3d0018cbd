"""The configuration sub-menu (main-menu entry 2), driven through the real menu
with scripted input on a pipe."""

from __future__ import annotations

import stat
from pathlib import Path


CLEAR = "\x1b[2J\x1b[H"
MENU_TITLE = "           配置管理菜单\n"


def tool(dir: Path, name: str, body: str) -> Path:
    path = dir / name
    path.write_text("#!/bin/sh\n" + body, encoding="utf-8")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def only_on_path(ws, dir: Path) -> None:
    """PATH holds only `dir`: no editor, no process or service tool of the machine."""
    dir.mkdir(exist_ok=True)
    ws.env["PATH"] = str(dir)


def config_menu(ws, *lines: str, tail: str = "0\n"):
    """Runs main-menu entry 2 with the sub-menu choices in `lines`, then leaves."""
    script = "2\n" + "".join(line + "\n" for line in lines) + tail
    return ws.run((), input=script, timeout=60)


def test_shows_the_file_with_the_secret_masked_and_the_help(ws, write_config):
    secret = "Zq9Vw7Lp3Nx5Rt1Ky8Hb2Mc4Jd6Fg0Ue"
    write_config(test_mode=True, secret_key=secret)
    text = ws.config.read_text(encoding="utf-8")
    text = text.replace(f'secret_key = "{secret}"', f'secret_key = "{secret}"   # 我的密钥')
    ws.config.write_text(text, encoding="utf-8")

    r = config_menu(ws, "+1", "", " 3 ", "", "Q")
    assert r.returncode == 0, r
    out = r.stdout
    assert "⚙️  配置管理\n" in out
    assert out.count(MENU_TITLE) == 3
    assert out.count(CLEAR) == 3  # cleared on every pass, also on a pipe
    assert "📄 配置文件路径: config/config.toml\n" + "-" * 50 + "\n" in out
    assert 'secret_key = "********"   # 我的密钥\n' in out
    for i in range(0, len(secret) - 3):
        assert secret[i:i + 4] not in out
    assert 'bucket = "examplebucket-1250000000"\n' in out
    assert "\n\n" + "-" * 50 + "\n" in out  # the file's own final line feed, then the rule
    assert "📖 配置文件说明\n" in out and "  4. 自定义域名可为空，使用COS默认域名\n" in out
    assert out.count("\n按回车键继续...") == 2
    assert "返回主菜单...\n" in out
    assert "执行成功: 配置管理\n" in out
    assert out.rstrip().endswith("💡 后台任务将继续运行")


def test_choice_rules(ws, write_config):
    write_config(test_mode=True)
    r = config_menu(ws, "5", "", "-4", "", "00", "", "abc", "0")
    out = r.stdout
    assert r.returncode == 0, r
    assert "无效选项: 5\n\n按回车键继续..." in out
    assert "无效选项: -4\n\n按回车键继续..." in out
    # 00 is the number 0: its message, then the menu again at once without a pause.
    assert "无效选项: 0\n" + CLEAR in out
    assert out.count("无效输入，请输入数字\n" + CLEAR) == 2  # the empty line and abc
    assert "返回主菜单...\n" in out


def test_end_of_input_returns_to_the_main_menu(ws, write_config):
    write_config(test_mode=True)
    # The last choice has no line feed: it is not acted on.
    r = ws.run((), input="2\n3", timeout=60)
    out = r.stdout
    assert r.returncode == 0, r
    assert "\n检测到输入结束，返回主菜单...\n" in out
    assert "📖 配置文件说明" not in out
    assert "执行成功: 配置管理\n" in out
    assert "正在退出管理...\n💡 后台任务将继续运行\n" in out


def test_editor_is_the_first_found_and_its_failure_is_reported(ws, write_config, tmp_path):
    write_config(test_mode=True)
    bin_dir = tmp_path / "bin"
    only_on_path(ws, bin_dir)
    calls = tmp_path / "calls"
    # No nano: vim is the first editor found; it edits the file it is given.
    tool(bin_dir, "vim", f'echo "vim $*" >> {calls}\necho "# edited" >> "$1"\n')
    tool(bin_dir, "vi", f'echo "vi $*" >> {calls}\n')
    r = config_menu(ws, "2", "")
    assert r.returncode == 0, r
    assert "📝 正在打开配置文件: config/config.toml\n" in r.stdout
    assert "✅ 配置文件编辑完成\n" in r.stdout
    assert calls.read_text() == "vim config/config.toml\n"
    assert ws.config.read_text(encoding="utf-8").endswith("# edited\n")

    (bin_dir / "vim").unlink()
    tool(bin_dir, "vi", "exit 3\n")
    r = config_menu(ws, "2", "")
    assert "❌ 启动编辑器失败: exit status 3\n" in r.stdout

    (bin_dir / "vi").unlink()
    tool(bin_dir, "open", f'echo "open $*" >> {calls}\n')
    r = config_menu(ws, "2", "")
    assert "✅ 配置文件编辑完成\n" in r.stdout
    assert calls.read_text().endswith("open -t config/config.toml\n")

    (bin_dir / "open").unlink()
    r = config_menu(ws, "2", "")
    assert "❌ 未找到可用的编辑器，请手动编辑配置文件\n配置文件路径: config/config.toml\n" in r.stdout


def test_cos_connection_test(ws, write_config, cos):
    write_config(cos)
    r = config_menu(ws, "4", "")
    assert "🔍 测试COS连接...\n✅ COS连接测试成功\n" in r.stdout, r.stdout

    write_config(cos, secret_key="wrongSecretKey0123456789abcdefghij")
    r = config_menu(ws, "4", "")
    assert "❌ COS连接测试失败: " in r.stdout
    assert "💡 请检查配置文件中的COS凭据是否正确\n" in r.stdout

    write_config(cos, region="cn-nowhere")
    r = config_menu(ws, "4", "")
    assert "❌ 加载配置失败: 配置验证失败: " in r.stdout


def test_cos_connection_test_hints_at_a_private_bucket(ws, write_config, cos):
    cos.set_objects([("photo/", 0, "2024-06-01T00:00:00.000Z"),
                     ("photo/a.txt", 1, "2024-05-02T00:00:00.000Z"),
                     ("photo/b.jpg", 2, "2024-05-01T00:00:00.000Z")])
    cos.private = True
    write_config(cos)
    r = config_menu(ws, "4", "")
    assert ("🔍 测试COS连接...\n✅ COS连接测试成功\n⚠️  图片拒绝匿名访问 (403)，存储桶可能是私有读："
            "请在 config/config.toml 中设置 private_bucket = true，否则图库中的图片无法显示\n"
            "\n按回车键继续...") in r.stdout, r.stdout
    probes = [q for q in cos.object_requests() if "authorization" not in q.headers]
    assert [(q.path, q.status) for q in probes] == [("/photo/b.jpg", 403)]

    cos.clear_requests()
    write_config(cos, private_bucket=True)
    r = config_menu(ws, "4", "")
    assert "✅ COS连接测试成功\n\n按回车键继续..." in r.stdout, r.stdout
    assert cos.object_requests() == []

    cos.private = False
    write_config(cos)
    r = config_menu(ws, "4", "")
    assert "✅ COS连接测试成功\n\n按回车键继续..." in r.stdout, r.stdout
