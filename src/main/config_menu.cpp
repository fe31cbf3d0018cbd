#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "main/generate.hpp"
#include "main/menus.hpp"
#include "platform/fs.hpp"
#include "platform/line_reader.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace kv::app {
namespace {

// Consecutive read failures (other than the end of input) after which a prompt gives up: a
// standard input that is a directory or a closed descriptor fails on every read.
constexpr int kMaxReadFailures = 3;

const std::string kRule40(40, '=');
const std::string kDash40(40, '-');
const std::string kRule50(50, '=');
const std::string kDash50(50, '-');

void flush() { std::fflush(stdout); }

}  // namespace

std::string MaskSecretKey(std::string_view text) {
  constexpr std::string_view kMask = "********";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, end - pos);
    pos = end;

    // key, optionally quoted, then "=": anything else is copied as it is.
    std::size_t i = 0;
    auto skipBlank = [&] {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    };
    skipBlank();
    std::string_view rest = line.substr(i);
    std::size_t keyLen = 0;
    if (rest.substr(0, 10) == "secret_key") {
      keyLen = 10;
    } else if (rest.substr(0, 12) == "\"secret_key\"" || rest.substr(0, 12) == "'secret_key'") {
      keyLen = 12;
    }
    if (keyLen == 0) {
      out.append(line);
      continue;
    }
    i += keyLen;
    skipBlank();
    if (i >= line.size() || line[i] != '=') {
      out.append(line);
      continue;
    }
    ++i;
    skipBlank();
    out.append(line.substr(0, i));
    std::string_view value = line.substr(i);

    // A multi-line string: mask up to its closing delimiter, on whatever line that is.
    if (value.substr(0, 3) == R"(""")" || value.substr(0, 3) == "'''") {
      std::string_view delim = value.substr(0, 3);
      std::size_t close = text.find(delim, (pos - line.size()) + i + 3);
      out.append(delim);
      out.append(kMask);
      out.append(delim);
      std::size_t after = close == std::string_view::npos ? text.size() : close + 3;
      std::size_t afterEol = text.find('\n', after);
      std::size_t stop = afterEol == std::string_view::npos ? text.size() : afterEol + 1;
      out.append(text.substr(after, stop - after));
      pos = stop;
      continue;
    }
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      const char quote = value[0];
      std::size_t j = 1;
      while (j < value.size() && value[j] != quote && value[j] != '\n') {
        if (quote == '"' && value[j] == '\\' && j + 1 < value.size()) ++j;
        ++j;
      }
      out += quote;
      out.append(kMask);
      out += quote;
      if (j < value.size() && value[j] == quote) ++j;
      out.append(value.substr(j));
      continue;
    }
    // Not a string (a wrongly typed value): hide it up to a comment or the line end.
    std::size_t stop = value.find('#');
    if (stop == std::string_view::npos) {
      stop = value.size();
      while (stop > 0 && (value[stop - 1] == '\n' || value[stop - 1] == '\r')) --stop;
    }
    if (stop > 0) out.append(kMask);
    std::string_view tail = value.substr(stop);
    if (stop > 0 && !tail.empty() && tail[0] == '#') out += ' ';
    out.append(tail);
  }
  return out;
}

void showCurrentConfig(const std::string& configPath) {
  fmt::print("📄 配置文件路径: {}\n", configPath);
  fmt::print("{}\n", kDash50);
  auto text = platform::ReadFile(configPath);
  if (!text) {
    fmt::print("❌ 读取配置文件失败: {}\n", text.error().message);
    return;
  }
  fmt::print("{}\n", MaskSecretKey(*text));
  fmt::print("{}\n", kDash50);
}

void editConfigFile(const std::string& configPath) {
  fmt::print("📝 正在打开配置文件: {}\n", configPath);
  static constexpr const char* kEditors[] = {"nano", "vim", "vi", "code", "open"};
  std::string editor;
  std::string path;
  for (const char* name : kEditors) {
    if (auto found = platform::FindExecutable(name)) {
      editor = name;
      path = *found;
      break;
    }
  }
  if (editor.empty()) {
    fmt::print("❌ 未找到可用的编辑器，请手动编辑配置文件\n");
    fmt::print("配置文件路径: {}\n", configPath);
    return;
  }
  std::vector<std::string> args;
  if (editor == "open") args.emplace_back("-t");
  args.push_back(configPath);
  flush();
  // The editor owns the terminal until it ends: standard streams are ours.
  if (auto ok = platform::Run(path, args); !ok) {
    fmt::print("❌ 启动编辑器失败: {}\n", ok.error().message);
    return;
  }
  fmt::print("✅ 配置文件编辑完成\n");
}

void showConfigHelp() {
  const std::string rule(50, '=');
  fmt::print(
      "📖 配置文件说明\n"
      "{0}\n"
      "\n"
      "配置文件格式: TOML\n"
      "配置文件位置: config/config.toml\n"
      "\n"
      "🔧 COS 配置项:\n"
      "  secret_id       - 腾讯云访问密钥 ID\n"
      "  secret_key      - 腾讯云访问密钥 Key\n"
      "  bucket          - COS 存储桶名称\n"
      "  region          - COS 地域 (如: ap-shanghai)\n"
      "  prefix          - 扫描前缀 (如: photo/)\n"
      "  custom_domain   - 自定义域名 (可选)\n"
      "\n"
      "🌐 Web服务器配置项:\n"
      "  enable_web_server - 是否启用Web服务器 (true/false)\n"
      "  listen_addr        - 监听地址 (如: localhost:9999)\n"
      "  base_path          - URL基础路径 (如: /)\n"
      "  test_mode          - 测试模式，跳过COS连接 (true/false)\n"
      "  check_connection   - 是否检查COS连接 (true/false)\n"
      "\n"
      "💡 使用提示:\n"
      "  1. 首次使用请先配置COS凭据\n"
      "  2. 测试模式下跳过COS连接，直接使用现有数据\n"
      "  3. 生产环境建议启用连接检查\n"
      "  4. 自定义域名可为空，使用COS默认域名\n"
      "{0}\n",
      rule);
}

void testCosConnection() {
  fmt::print("🔍 测试COS连接...\n");
  flush();
  auto cfg = config::LoadConfig();
  if (!cfg) {
    fmt::print("❌ 加载配置失败: {}\n", cfg.error().message);
    return;
  }
  if (auto ok = cos::TestConnectionMode(*cfg); !ok) {
    fmt::print("❌ COS连接测试失败: {}\n", ok.error().message);
    fmt::print("💡 请检查配置文件中的COS凭据是否正确\n");
    return;
  }
  fmt::print("✅ COS连接测试成功\n");
  if (cfg->PrivateBucket) return;
  cos::Client client = cos::CreateClient(*cfg);
  // A listing that fails now, just after the test's own succeeded, has nothing to add.
  if (auto picture = cos::FirstPictureURL(client, *cfg)) warnIfBucketLooksPrivate(*cfg, *picture);
}

Status manageConfig() {
  const std::string configPath = config::kConfigPath;
  fmt::print("⚙️  配置管理\n");
  if (auto st = platform::Stat(configPath); st && !st->has_value()) {
    fmt::print("❌ 配置文件不存在: {}\n", configPath);
    fmt::print("💡 提示: 请先运行'立即生成'来创建默认配置\n");
    return {};
  }

  platform::LineReader& reader = platform::StdinReader();
  int failures = 0;
  for (;;) {
    fmt::print("\033[2J\033[H");
    fmt::print("\n{}\n", kRule40);
    fmt::print("           配置管理菜单\n");
    fmt::print("{}\n", kRule40);
    fmt::print(
        "  1. 查看当前配置\n"
        "  2. 使用默认编辑器编辑配置\n"
        "  3. 显示配置说明\n"
        "  4. 测试COS连接\n"
        "  0. 返回主菜单\n");
    fmt::print("{}\n", kDash40);
    fmt::print("请选择操作 (0-4): ");
    flush();

    auto line = reader.ReadLine();
    if (line && !line->has_value()) {
      fmt::print("\n检测到输入结束，返回主菜单...\n");
      return {};
    }
    if (!line) {
      fmt::print("输入错误: {}\n", line.error().message);
      if (++failures >= kMaxReadFailures) {
        fmt::print("\n检测到输入结束，返回主菜单...\n");
        return {};
      }
      continue;
    }
    failures = 0;

    std::string_view choice = platform::TrimSpace(**line);
    if (choice == "0" || choice == "q" || choice == "Q") {
      fmt::print("返回主菜单...\n");
      return {};
    }
    auto number = platform::ParseInt64(choice);
    if (!number) {
      fmt::print("无效输入，请输入数字\n");
      continue;
    }
    switch (*number) {
      case 1:
        showCurrentConfig(configPath);
        break;
      case 2:
        editConfigFile(configPath);
        break;
      case 3:
        showConfigHelp();
        break;
      case 4:
        testCosConnection();
        break;
      default:
        fmt::print("无效选项: {}\n", *number);
    }
    if (*number != 0) {
      fmt::print("\n按回车键继续...");
      flush();
      (void)reader.ReadLine();
    }
  }
}

}  // namespace kv::app
