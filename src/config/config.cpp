#include "config/config.hpp"

#include <toml++/toml.h>

#include <fmt/format.h>

#include <utility>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kv::config {
namespace {

constexpr std::string_view kSecretIdPrefix = "AKID";
constexpr std::string_view kExampleMarker = "xxxxxxxxxxxxxxxx";
// The default file's custom_domain: left in place, every picture address would point at it.
constexpr std::string_view kPlaceholderDomain = "https://your-domain.example.com";

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string:
      return "字符串";
    case toml::node_type::boolean:
      return "布尔值";
    case toml::node_type::integer:
      return "整数";
    case toml::node_type::floating_point:
      return "浮点数";
    case toml::node_type::table:
      return "表";
    case toml::node_type::array:
      return "数组";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "日期时间";
    default:
      return "未知类型";
  }
}

Status decodeField(const toml::table& tbl, std::string_view key, std::string& out) {
  const toml::node* node = tbl.get(key);
  if (node == nullptr) return {};
  if (const auto* v = node->as_string()) {
    out = v->get();
    return {};
  }
  return Error{fmt::format("第 {} 行: 键 {} 的类型不正确: 应为字符串，实际为{}",
                           node->source().begin.line, key, typeName(node->type()))};
}

Status decodeField(const toml::table& tbl, std::string_view key, bool& out) {
  const toml::node* node = tbl.get(key);
  if (node == nullptr) return {};
  if (const auto* v = node->as_boolean()) {
    out = v->get();
    return {};
  }
  return Error{fmt::format("第 {} 行: 键 {} 的类型不正确: 应为布尔值，实际为{}",
                           node->source().begin.line, key, typeName(node->type()))};
}

Status decodeField(const toml::table& tbl, std::string_view key, std::vector<std::string>& out) {
  const toml::node* node = tbl.get(key);
  if (node == nullptr) return {};
  const auto* arr = node->as_array();
  if (arr == nullptr) {
    return Error{fmt::format("第 {} 行: 键 {} 的类型不正确: 应为字符串数组，实际为{}",
                             node->source().begin.line, key, typeName(node->type()))};
  }
  std::vector<std::string> values;
  for (const toml::node& item : *arr) {
    const auto* v = item.as_string();
    if (v == nullptr) {
      return Error{fmt::format("第 {} 行: 键 {} 的类型不正确: 应为字符串数组，实际含有{}",
                               item.source().begin.line, key, typeName(item.type()))};
    }
    values.push_back(v->get());
  }
  out = std::move(values);
  return {};
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every string value by its key, in the file's order.
std::vector<std::pair<std::string_view, std::string_view>> stringValues(const Config& c) {
  std::vector<std::pair<std::string_view, std::string_view>> values = {
      {"secret_id", c.SecretId},     {"secret_key", c.SecretKey}, {"bucket", c.Bucket},
      {"region", c.Region},          {"prefix", c.Prefix},        {"custom_domain", c.CustomDomain},
      {"listen_addr", c.ListenAddr}, {"base_path", c.BasePath},   {"bucket_url", c.BucketURL},
  };
  for (const std::string& host : c.AllowedHosts) values.emplace_back("allowed_hosts", host);
  return values;
}

// Characters that would end or split a value where it is used: a name in a Host check, an
// origin in the page's content policy, an address in a redirect.
bool hasAddressBreaker(std::string_view s) {
  if (platform::HasSpace(s)) return true;
  return s.find_first_of(";,\"'\\") != std::string_view::npos;
}

// Spaces around an address are a slip of the pen, and a value of spaces alone means none:
// they go before the characters that remain are checked.
void trimAddressKeys(Config& c) {
  c.CustomDomain = std::string(platform::TrimSpace(c.CustomDomain));
  c.BucketURL = std::string(platform::TrimSpace(c.BucketURL));
  std::vector<std::string> hosts;
  for (const std::string& host : c.AllowedHosts) {
    std::string_view trimmed = platform::TrimSpace(host);
    if (!trimmed.empty()) hosts.emplace_back(trimmed);
  }
  c.AllowedHosts = std::move(hosts);
}

}  // namespace

std::string_view DefaultConfigText() {
  static const std::string text =
      "# Kel-Varda 腾讯云 COS 相册工具配置文件\n"
      "\n"
      "# 腾讯云 COS 配置\n"
      "secret_id = \"AKID" +
      std::string(36, 'x') +
      "\"     # 访问密钥 ID\n"
      "secret_key = \"" +
      std::string(32, 'x') +
      "\"            # 访问密钥 Key\n"
      "bucket = \"example-bucket-1250000000\"                       # 存储桶名称\n"
      "region = \"ap-shanghai\"                                      # COS 地域\n"
      "prefix = \"photo/\"                                           # 扫描前缀\n"
      "custom_domain = \"" +
      std::string(kPlaceholderDomain) +
      "\"           # 自定义域名（可选）\n"
      "\n"
      "# Web 服务器配置\n"
      "enable_web_server = true    # 是否启用 Web 服务器\n"
      "listen_addr = \"" +
      fmt::format("{}:{}", kDefaultListenHost, kDefaultListenPort) +
      "\"    # 监听地址\n"
      "base_path = \"/\"             # URL 基础路径\n"
      "test_mode = false          # 测试模式：跳过 COS 连接\n"
      "check_connection = true    # 是否检查 COS 连接\n"
      "read_metadata = true       # 是否读取图片的拍摄时间和尺寸\n";
  return text;
}

Result<Config> DecodeConfig(std::string_view text, const std::string& path) {
  toml::table tbl;
  try {
    tbl = toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return Error{fmt::format("第 {} 行第 {} 列: {}", e.source().begin.line, e.source().begin.column,
                             e.description())};
  }
  Config cfg;
  KV_TRY(decodeField(tbl, "secret_id", cfg.SecretId));
  KV_TRY(decodeField(tbl, "secret_key", cfg.SecretKey));
  KV_TRY(decodeField(tbl, "bucket", cfg.Bucket));
  KV_TRY(decodeField(tbl, "region", cfg.Region));
  KV_TRY(decodeField(tbl, "prefix", cfg.Prefix));
  KV_TRY(decodeField(tbl, "custom_domain", cfg.CustomDomain));
  KV_TRY(decodeField(tbl, "enable_web_server", cfg.EnableWebServer));
  KV_TRY(decodeField(tbl, "listen_addr", cfg.ListenAddr));
  KV_TRY(decodeField(tbl, "base_path", cfg.BasePath));
  KV_TRY(decodeField(tbl, "test_mode", cfg.TestMode));
  KV_TRY(decodeField(tbl, "check_connection", cfg.CheckConnection));
  KV_TRY(decodeField(tbl, "bucket_url", cfg.BucketURL));
  KV_TRY(decodeField(tbl, "private_bucket", cfg.PrivateBucket));
  KV_TRY(decodeField(tbl, "allowed_hosts", cfg.AllowedHosts));
  KV_TRY(decodeField(tbl, "read_metadata", cfg.ReadMetadata));
  return cfg;
}

Status ValidateConfig(const Config& c) {
  if (c.SecretId.empty()) return Error{"secret_id 不能为空，请编辑配置文件"};
  if (c.SecretKey.empty()) return Error{"secret_key 不能为空，请编辑配置文件"};
  if (c.Bucket.empty()) return Error{"bucket 不能为空，请编辑配置文件"};
  if (c.Region.empty()) return Error{"region 不能为空，请编辑配置文件"};
  if (!hasPrefix(c.SecretId, kSecretIdPrefix) && c.SecretId.size() < 20) {
    return Error{
        fmt::format("secret_id 格式无效，应该以 '{}' 开头或长度至少20位", kSecretIdPrefix)};
  }
  if (c.SecretKey.size() < 30) return Error{"secret_key 长度不足，至少需要30位字符"};
  if (!hasPrefix(c.Region, "ap-") && !hasPrefix(c.Region, "na-") && !hasPrefix(c.Region, "eu-") &&
      !hasPrefix(c.Region, "me-")) {
    return Error{"region 格式无效，应该以区域前缀开头，如 'ap-shanghai'"};
  }
  if (c.Bucket.find('-') == std::string::npos) {
    return Error{"bucket 格式无效，应该包含连字符，如 'example-bucket-1250000000'"};
  }
  if (c.EnableWebServer && c.ListenAddr.empty()) {
    return Error{"listen_addr 不能为空，当启用Web服务器时"};
  }
  if (c.BasePath.empty() || c.BasePath[0] != '/') return Error{"base_path 必须以 '/' 开头"};
  if (!c.BucketURL.empty() && !hasPrefix(c.BucketURL, "http://") &&
      !hasPrefix(c.BucketURL, "https://")) {
    return Error{"bucket_url 格式无效，应该以 'http://' 或 'https://' 开头"};
  }
  for (const auto& [key, value] : stringValues(c)) {
    if (platform::HasControlChar(value)) return Error{fmt::format("{} 含有控制字符", key)};
  }
  for (const auto& [key, value] : stringValues(c)) {
    if (key != "custom_domain" && key != "bucket_url" && key != "allowed_hosts") continue;
    if (hasAddressBreaker(value)) {
      return Error{fmt::format("{} 不能含有空白、分号、逗号、引号或反斜杠", key)};
    }
  }
  if (!c.TestMode && (c.SecretId.find(kExampleMarker) != std::string::npos ||
                      c.SecretKey.find(kExampleMarker) != std::string::npos ||
                      c.Bucket.find("example-bucket") != std::string::npos)) {
    return Error{"检测到示例配置，请使用真实的腾讯云COS凭据"};
  }
  if (!c.TestMode && c.CustomDomain == kPlaceholderDomain) {
    return Error{
        fmt::format("custom_domain 仍是示例值 {}：没有自定义域名时请改为 custom_domain = "
                    "\"\"，否则填写真实域名",
                    kPlaceholderDomain)};
  }
  return {};
}

Result<Config> LoadConfig() {
  auto text = platform::ReadFile(kConfigPath);
  if (!text) return Wrap(text.error(), fmt::format("无法读取配置文件 {}", kConfigPath));
  auto cfg = DecodeConfig(*text, kConfigPath);
  if (!cfg) return Wrap(cfg.error(), fmt::format("无法解析配置文件 {}", kConfigPath));
  trimAddressKeys(*cfg);
  if (auto ok = ValidateConfig(*cfg); !ok) return Wrap(ok.error(), "配置验证失败");
  return cfg;
}

Status GenerateDefaultConfig(bool* created) {
  if (created != nullptr) *created = false;
  if (auto ok = platform::MakeDirs(kConfigDir, 0755); !ok) {
    return Wrap(ok.error(), fmt::format("创建配置目录 {} 失败", kConfigDir));
  }
  auto st = platform::Stat(kConfigPath);
  if (!st) return Wrap(st.error(), fmt::format("检查配置文件 {} 状态时出错", kConfigPath));
  if (st->has_value()) {
    fmt::print("配置文件 {} 已存在，跳过生成。\n", kConfigPath);
    return {};
  }
  // The file will hold the secret key: only its owner may read it.
  if (auto ok = platform::WriteNewFile(kConfigPath, DefaultConfigText(), 0600); !ok) {
    return Wrap(ok.error(), fmt::format("写入默认配置文件 {} 失败", kConfigPath));
  }
  if (created != nullptr) *created = true;
  fmt::print("✅ 已生成配置文件: {}\n", kConfigPath);
  fmt::print(
      "\n📋 配置文件说明:\n"
      "   1. 请编辑配置文件，填入您的腾讯云 COS 凭据\n"
      "   2. 以下为配置文件中需要修改的重要项目:\n"
      "      - secret_id: 替换为您的真实 Secret ID\n"
      "      - secret_key: 替换为您的真实 Secret Key\n"
      "      - bucket: 替换为您的真实存储桶名称\n"
      "      - region: 确认地域是否正确\n"
      "   3. 编辑完成后重新运行程序即可\n");
  return {};
}

Status checkConfigExists() {
  auto st = platform::Stat(kConfigPath);
  if (st && !st->has_value()) {
    fmt::print("❌ 配置文件不存在: {}\n", kConfigPath);
    fmt::print("💡 提示: 请先运行'立即生成'来创建默认配置\n");
    return Error{"配置文件不存在"};
  }
  return {};
}

Result<ListenAddress> ParseListenAddr(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Error{"missing port in address"};
  ListenAddress out;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  out.Host = std::string(host);
  std::string_view port = addr.substr(colon + 1);
  // Digits only and at most five of them, so the value below cannot overflow.
  if (port.empty() || port.size() > 5) return Error{"invalid port"};
  for (char c : port) {
    if (c < '0' || c > '9') return Error{"invalid port"};
    out.Port = out.Port * 10 + (c - '0');
  }
  if (out.Port < 1 || out.Port > 65535) return Error{"invalid port"};
  return out;
}

}  // namespace kv::config
