#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::config {
namespace {

using kv::testing::slurp;

namespace fs = std::filesystem;

// A configuration that passes every rule.
Config validConfig() {
  Config c;
  c.SecretId = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3gnPhESA";
  c.SecretKey = "Gu5t9xGARNpq86cd98joQYCN3Cozk1qA";
  c.Bucket = "photos-1250000000";
  c.Region = "ap-guangzhou";
  c.Prefix = "photo/";
  c.EnableWebServer = true;
  c.ListenAddr = "localhost:9999";
  c.BasePath = "/";
  c.CheckConnection = true;
  return c;
}

constexpr const char* kRule1 = "secret_id 不能为空，请编辑配置文件";
constexpr const char* kRule2 = "secret_key 不能为空，请编辑配置文件";
constexpr const char* kRule3 = "bucket 不能为空，请编辑配置文件";
constexpr const char* kRule4 = "region 不能为空，请编辑配置文件";
constexpr const char* kRule5 = "secret_id 格式无效，应该以 'AKID' 开头或长度至少20位";
constexpr const char* kRule6 = "secret_key 长度不足，至少需要30位字符";
constexpr const char* kRule7 = "region 格式无效，应该以区域前缀开头，如 'ap-shanghai'";
constexpr const char* kRule8 = "bucket 格式无效，应该包含连字符，如 'example-bucket-1250000000'";
constexpr const char* kRule9 = "listen_addr 不能为空，当启用Web服务器时";
constexpr const char* kRule10 = "base_path 必须以 '/' 开头";
constexpr const char* kBucketURLRule = "bucket_url 格式无效，应该以 'http://' 或 'https://' 开头";
constexpr const char* kRule11 = "检测到示例配置，请使用真实的腾讯云COS凭据";

struct RuleCase {
  const char* name;
  std::function<void(Config&)> change;
  const char* want;  // nullptr: valid
};

TEST(ValidateConfigTest, Rules) {
  const std::string x16(16, 'x');
  const RuleCase cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"all empty", [](Config& c) { c = Config{}; }, kRule1},
      // rules 1-4, each with the earlier fields filled in
      {"secret_id empty", [](Config& c) { c.SecretId.clear(); }, kRule1},
      {"secret_key empty", [](Config& c) { c.SecretKey.clear(); }, kRule2},
      {"bucket empty", [](Config& c) { c.Bucket.clear(); }, kRule3},
      {"region empty", [](Config& c) { c.Region.clear(); }, kRule4},
      {"secret_key and bucket empty", [](Config& c) { c.SecretKey.clear(), c.Bucket.clear(); },
       kRule2},
      {"only test_mode", [](Config& c) { c = Config{}, c.TestMode = true; }, kRule1},
      // rule 5
      {"secret_id 19 bytes without prefix", [](Config& c) { c.SecretId = std::string(19, 'a'); },
       kRule5},
      {"secret_id 20 bytes without prefix", [](Config& c) { c.SecretId = std::string(20, 'a'); },
       nullptr},
      {"secret_id bare AKID", [](Config& c) { c.SecretId = "AKID"; }, nullptr},
      {"secret_id AKID prefix short", [](Config& c) { c.SecretId = "AKID123"; }, nullptr},
      {"secret_id lower-case akid short", [](Config& c) { c.SecretId = "akid123"; }, kRule5},
      {"secret_id AKI short", [](Config& c) { c.SecretId = "AKI"; }, kRule5},
      {"secret_id blank", [](Config& c) { c.SecretId = " "; }, kRule5},
      {"secret_id leading space before AKID", [](Config& c) { c.SecretId = " AKID"; }, kRule5},
      {"secret_id 19 bytes counted as bytes",  // 6 Chinese characters = 18 bytes, plus one
       [](Config& c) { c.SecretId = "密钥密钥密钥a"; }, kRule5},
      {"secret_id 20 bytes of Chinese and ASCII", [](Config& c) { c.SecretId = "密钥密钥密钥ab"; },
       nullptr},
      // rule 6
      {"secret_key 29 bytes", [](Config& c) { c.SecretKey = std::string(29, 'k'); }, kRule6},
      {"secret_key 30 bytes", [](Config& c) { c.SecretKey = std::string(30, 'k'); }, nullptr},
      {"secret_key 1 byte", [](Config& c) { c.SecretKey = "k"; }, kRule6},
      {"rule 5 before rule 6", [](Config& c) { c.SecretId = "short", c.SecretKey = "short"; },
       kRule5},
      // rule 7
      {"region AP-shanghai", [](Config& c) { c.Region = "AP-shanghai"; }, kRule7},
      {"region sa-saopaulo", [](Config& c) { c.Region = "sa-saopaulo"; }, kRule7},
      {"region bare ap-", [](Config& c) { c.Region = "ap-"; }, nullptr},
      {"region ap without hyphen", [](Config& c) { c.Region = "ap"; }, kRule7},
      {"region na-ashburn", [](Config& c) { c.Region = "na-ashburn"; }, nullptr},
      {"region eu-frankfurt", [](Config& c) { c.Region = "eu-frankfurt"; }, nullptr},
      {"region me-saudi-arabia", [](Config& c) { c.Region = "me-saudi-arabia"; }, nullptr},
      {"region leading space", [](Config& c) { c.Region = " ap-shanghai"; }, kRule7},
      {"rule 6 before rule 7", [](Config& c) { c.SecretKey = "k", c.Region = "x"; }, kRule6},
      // rule 8
      {"bucket without hyphen", [](Config& c) { c.Bucket = "photos1250000000"; }, kRule8},
      {"bucket only hyphen", [](Config& c) { c.Bucket = "-"; }, nullptr},
      {"rule 7 before rule 8", [](Config& c) { c.Region = "x", c.Bucket = "b"; }, kRule7},
      // rule 9
      {"web server on without listen_addr", [](Config& c) { c.ListenAddr.clear(); }, kRule9},
      {"web server off without listen_addr",
       [](Config& c) { c.EnableWebServer = false, c.ListenAddr.clear(); }, nullptr},
      {"listen_addr not parsed", [](Config& c) { c.ListenAddr = "not an address"; }, nullptr},
      {"rule 8 before rule 9", [](Config& c) { c.Bucket = "b", c.ListenAddr.clear(); }, kRule8},
      // rule 10
      {"base_path missing", [](Config& c) { c.BasePath.clear(); }, kRule10},
      {"base_path gallery/", [](Config& c) { c.BasePath = "gallery/"; }, kRule10},
      {"base_path with leading space", [](Config& c) { c.BasePath = " /"; }, kRule10},
      {"base_path /", [](Config& c) { c.BasePath = "/"; }, nullptr},
      {"base_path /gallery", [](Config& c) { c.BasePath = "/gallery"; }, nullptr},
      {"rule 9 before rule 10", [](Config& c) { c.ListenAddr.clear(), c.BasePath.clear(); },
       kRule9},
      // bucket_url, after rule 10 and before rule 11
      {"bucket_url empty", [](Config& c) { c.BucketURL.clear(); }, nullptr},
      {"bucket_url http", [](Config& c) { c.BucketURL = "http://127.0.0.1:9000"; }, nullptr},
      {"bucket_url https", [](Config& c) { c.BucketURL = "https://cos.example.com/b"; }, nullptr},
      {"bucket_url without scheme", [](Config& c) { c.BucketURL = "127.0.0.1:9000"; },
       kBucketURLRule},
      {"bucket_url ftp", [](Config& c) { c.BucketURL = "ftp://example.com"; }, kBucketURLRule},
      {"bucket_url leading space", [](Config& c) { c.BucketURL = " http://x"; }, kBucketURLRule},
      {"bucket_url http:/ only", [](Config& c) { c.BucketURL = "http:/x"; }, kBucketURLRule},
      {"rule 10 before bucket_url",
       [](Config& c) { c.BasePath = "gallery/", c.BucketURL = "ftp://x"; }, kRule10},
      {"bucket_url before rule 11",
       [](Config& c) { c.Bucket = "example-bucket-1250000000", c.BucketURL = "ftp://x"; },
       kBucketURLRule},
      // rule 11
      {"example secret_id", [&](Config& c) { c.SecretId = "AKID" + std::string(36, 'x'); },
       kRule11},
      {"16 x inside secret_id", [&](Config& c) { c.SecretId = "AKIDab" + x16 + "cd"; }, kRule11},
      {"15 x in secret_id", [](Config& c) { c.SecretId = "AKID" + std::string(15, 'x'); }, nullptr},
      // The default file's custom_domain left in place.
      {"placeholder custom_domain",
       [](Config& c) { c.CustomDomain = "https://your-domain.example.com"; },
       "custom_domain 仍是示例值 https://your-domain.example.com：没有自定义域名时请改为 "
       "custom_domain = \"\"，否则填写真实域名"},
      {"placeholder custom_domain in test mode",
       [](Config& c) { c.CustomDomain = "https://your-domain.example.com", c.TestMode = true; },
       nullptr},
      {"a real custom_domain", [](Config& c) { c.CustomDomain = "https://img.example.com"; },
       nullptr},
      {"example secret_key", [](Config& c) { c.SecretKey = std::string(32, 'x'); }, kRule11},
      {"16 x inside secret_key", [&](Config& c) { c.SecretKey = "0123456789abcdef" + x16; },
       kRule11},
      {"15 x in secret_key",
       [](Config& c) { c.SecretKey = "abcdefghijklmno" + std::string(15, 'x'); }, nullptr},
      {"16 upper-case X", [](Config& c) { c.SecretKey = std::string(32, 'X'); }, nullptr},
      {"example bucket", [](Config& c) { c.Bucket = "example-bucket-1250000000"; }, kRule11},
      {"my-example-bucket", [](Config& c) { c.Bucket = "my-example-bucket-1250000000"; }, kRule11},
      {"Example-Bucket differs in case", [](Config& c) { c.Bucket = "Example-Bucket-1250000000"; },
       nullptr},
      {"example bucket in test mode",
       [](Config& c) { c.Bucket = "my-example-bucket-1250000000", c.TestMode = true; }, nullptr},
      {"all markers in test mode",
       [](Config& c) {
         c.SecretId = "AKID" + std::string(36, 'x');
         c.SecretKey = std::string(32, 'x');
         c.Bucket = "example-bucket-1250000000";
         c.TestMode = true;
       },
       nullptr},
      {"test mode does not relax rule 8",
       [](Config& c) { c.Bucket = "examplebucket", c.TestMode = true; }, kRule8},
      {"rule 10 before rule 11",
       [](Config& c) { c.Bucket = "example-bucket-1", c.BasePath.clear(); }, kRule10},
      // nothing else is checked: white space is fine in a key prefix, and the domain's form is
      // the address builder's business
      {"prefix and custom domain free",
       [](Config& c) { c.Prefix = " any thing ", c.CustomDomain = "::not-a-url::"; }, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.change(c);
    Status st = ValidateConfig(c);
    if (tc.want == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, tc.want);
    }
  }
}

// A value goes into places with a syntax of their own (an address, a header, a log line, the
// page's content policy): control characters are refused in every string, and the characters
// that end or split an address in the three address keys.
TEST(ValidateConfigTest, RefusesCharactersThatBreakValuesWhereTheyAreUsed) {
  const std::string control = " 含有控制字符";
  const std::string breaker = " 不能含有空白、分号、逗号、引号或反斜杠";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"line feed in secret_id", [](Config& c) { c.SecretId += "\n"; }, "secret_id" + control},
      {"escape in secret_key", [](Config& c) { c.SecretKey += "\x1b[2J"; }, "secret_key" + control},
      {"NUL in bucket", [](Config& c) { c.Bucket += std::string(1, '\0'); }, "bucket" + control},
      {"tab in region", [](Config& c) { c.Region += "\t"; }, "region" + control},
      {"DEL in prefix", [](Config& c) { c.Prefix += "\x7f"; }, "prefix" + control},
      {"C1 control in prefix", [](Config& c) { c.Prefix += "\u0085"; }, "prefix" + control},
      {"carriage return in custom_domain", [](Config& c) { c.CustomDomain = "cdn.example.com\r"; },
       "custom_domain" + control},
      {"line feed in listen_addr", [](Config& c) { c.ListenAddr = "localhost:9999\n"; },
       "listen_addr" + control},
      {"line feed in base_path", [](Config& c) { c.BasePath = "/a\nb/"; }, "base_path" + control},
      {"line feed in bucket_url", [](Config& c) { c.BucketURL = "https://b.example.com\n"; },
       "bucket_url" + control},
      {"control in an allowed host",
       [](Config& c) {
         c.AllowedHosts = {"nas.local", "evil\r\nX: y"};
       },
       "allowed_hosts" + control},
      {"space in custom_domain", [](Config& c) { c.CustomDomain = "cdn.example.com other"; },
       "custom_domain" + breaker},
      {"ideographic space in custom_domain",
       [](Config& c) { c.CustomDomain = "cdn.example.com\u3000"; }, "custom_domain" + breaker},
      {"semicolon in custom_domain",
       [](Config& c) { c.CustomDomain = "https://cdn.example.com;script-src *"; },
       "custom_domain" + breaker},
      {"comma in bucket_url", [](Config& c) { c.BucketURL = "https://a.example.com,b"; },
       "bucket_url" + breaker},
      {"double quote in bucket_url", [](Config& c) { c.BucketURL = "https://a.example.com\""; },
       "bucket_url" + breaker},
      {"single quote in allowed_hosts", [](Config& c) { c.AllowedHosts = {"nas'.local"}; },
       "allowed_hosts" + breaker},
      {"backslash in allowed_hosts", [](Config& c) { c.AllowedHosts = {"nas\\local"}; },
       "allowed_hosts" + breaker},
      {"space in allowed_hosts", [](Config& c) { c.AllowedHosts = {"my nas"}; },
       "allowed_hosts" + breaker},
      // The same characters are fine where no address is built from them.
      {"space, comma and quotes in prefix", [](Config& c) { c.Prefix = "my photos, 'best'/"; }, ""},
      {"address keys that are fine",
       [](Config& c) {
         c.CustomDomain = "https://cdn.example.com:8443/pics/";
         c.BucketURL = "http://127.0.0.1:9000";
         c.AllowedHosts = {"nas.local", "照片.example", "[fd00::5]"};
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.change(c);
    Status st = ValidateConfig(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, tc.want);
    }
  }
}

// --- DecodeConfig -----------------------------------------------------------------------

TEST(ParseListenAddrTest, SplitsHostAndPortAndRefusesBadPorts) {
  struct Case {
    std::string addr;
    std::string host;  // for valid addresses
    int port;          // 0: invalid
    std::string error;
  };
  const Case cases[] = {
      {"localhost:9999", "localhost", 9999, ""},
      {"127.0.0.1:1", "127.0.0.1", 1, ""},
      {":8080", "", 8080, ""},
      {"0.0.0.0:65535", "0.0.0.0", 65535, ""},
      {"[::1]:9999", "::1", 9999, ""},
      {"[::]:9999", "::", 9999, ""},
      {"127.0.0.1:99999", "", 0, "invalid port"},
      {"127.0.0.1:65536", "", 0, "invalid port"},
      {"127.0.0.1:0", "", 0, "invalid port"},
      {"127.0.0.1:", "", 0, "invalid port"},
      {"127.0.0.1:+80", "", 0, "invalid port"},
      {"127.0.0.1:80x", "", 0, "invalid port"},
      {"127.0.0.1:0000080", "", 0, "invalid port"},
      {"localhost", "", 0, "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = ParseListenAddr(c.addr);
    if (c.port == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

TEST(DecodeConfigTest, AllKeys) {
  auto cfg = DecodeConfig(
      "secret_id = \"AKIDabc\"\n"
      "secret_key = \"key\"\n"
      "bucket = \"b-1\"\n"
      "region = \"ap-beijing\"\n"
      "prefix = \" 照片/ \"\n"
      "custom_domain = \"  cdn.example.com/ \"\n"
      "enable_web_server = true\n"
      "listen_addr = \"0.0.0.0:8080\"\n"
      "base_path = \"/gallery/\"\n"
      "test_mode = true\n"
      "check_connection = true\n"
      "bucket_url = \"http://127.0.0.1:9000\"\n"
      "private_bucket = true\n"
      "read_metadata = false\n",
      "config/config.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->SecretId, "AKIDabc");
  EXPECT_EQ(cfg->SecretKey, "key");
  EXPECT_EQ(cfg->Bucket, "b-1");
  EXPECT_EQ(cfg->Region, "ap-beijing");
  EXPECT_EQ(cfg->Prefix, " 照片/ ");  // taken exactly as written
  EXPECT_EQ(cfg->CustomDomain, "  cdn.example.com/ ");
  EXPECT_TRUE(cfg->EnableWebServer);
  EXPECT_EQ(cfg->ListenAddr, "0.0.0.0:8080");
  EXPECT_EQ(cfg->BasePath, "/gallery/");
  EXPECT_TRUE(cfg->TestMode);
  EXPECT_TRUE(cfg->CheckConnection);
  EXPECT_EQ(cfg->BucketURL, "http://127.0.0.1:9000");
  EXPECT_TRUE(cfg->PrivateBucket);
  EXPECT_FALSE(cfg->ReadMetadata);
}

TEST(DecodeConfigTest, MissingKeysStayEmpty) {
  auto cfg = DecodeConfig("", "config/config.toml");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->SecretId, "");
  EXPECT_EQ(cfg->BasePath, "");
  EXPECT_FALSE(cfg->EnableWebServer);
  EXPECT_FALSE(cfg->TestMode);
  EXPECT_FALSE(cfg->CheckConnection);
  EXPECT_EQ(cfg->BucketURL, "");
  EXPECT_FALSE(cfg->PrivateBucket);
  // Reading pictures' heads is on unless switched off.
  EXPECT_TRUE(cfg->ReadMetadata);
}

TEST(DecodeConfigTest, UnknownKeysIgnored) {
  auto cfg = DecodeConfig(
      "region = \"ap-beijing\"\n"
      "color = \"blue\"\n"
      "retries = 3\n"
      "SECRET_ID = \"upper-case key is another key\"\n"
      "[web]\n"
      "listen_addr = \"in a table\"\n"
      "test_mode = \"not a boolean, but not ours either\"\n",
      "config/config.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->Region, "ap-beijing");
  EXPECT_EQ(cfg->SecretId, "");
  EXPECT_EQ(cfg->ListenAddr, "");
  EXPECT_FALSE(cfg->TestMode);
}

TEST(DecodeConfigTest, LiteralAndEscapedStrings) {
  auto cfg = DecodeConfig(
      "prefix = 'C:\\raw'\n"
      "bucket = \"tab\\there\"\n",
      "config/config.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->Prefix, "C:\\raw");
  EXPECT_EQ(cfg->Bucket, "tab\there");
}

struct TypeCase {
  const char* text;
  const char* want;
};

TEST(DecodeConfigTest, WrongTypeIsADecodeErrorNamingTheKey) {
  const TypeCase cases[] = {
      {"enable_web_server = \"true\"\n",
       "第 1 行: 键 enable_web_server 的类型不正确: 应为布尔值，实际为字符串"},
      {"region = \"ap-beijing\"\ntest_mode = 1\n",
       "第 2 行: 键 test_mode 的类型不正确: 应为布尔值，实际为整数"},
      {"check_connection = [true]\n",
       "第 1 行: 键 check_connection 的类型不正确: 应为布尔值，实际为数组"},
      {"read_metadata = \"false\"\n",
       "第 1 行: 键 read_metadata 的类型不正确: 应为布尔值，实际为字符串"},
      {"secret_id = 12345\n", "第 1 行: 键 secret_id 的类型不正确: 应为字符串，实际为整数"},
      {"\n\nsecret_key = true\n", "第 3 行: 键 secret_key 的类型不正确: 应为字符串，实际为布尔值"},
      {"bucket = 1.5\n", "第 1 行: 键 bucket 的类型不正确: 应为字符串，实际为浮点数"},
      {"region = 2024-05-01\n", "第 1 行: 键 region 的类型不正确: 应为字符串，实际为日期时间"},
      {"[prefix]\na = 1\n", "第 1 行: 键 prefix 的类型不正确: 应为字符串，实际为表"},
      {"bucket_url = false\n", "第 1 行: 键 bucket_url 的类型不正确: 应为字符串，实际为布尔值"},
      {"private_bucket = \"true\"\n",
       "第 1 行: 键 private_bucket 的类型不正确: 应为布尔值，实际为字符串"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto cfg = DecodeConfig(tc.text, "config/config.toml");
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message, tc.want);
  }
}

TEST(DecodeConfigTest, SyntaxErrors) {
  const char* texts[] = {
      "secret_id = \"unterminated\n",
      "secret_id \"no equals\"\n",
      "region = \"a\"\nregion = \"b\"\n",  // duplicate key
      "= \"no key\"\n",
      "[broken\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto cfg = DecodeConfig(text, "config/config.toml");
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message.rfind("第 ", 0), 0u) << cfg.error().message;
    EXPECT_NE(cfg.error().message.find(" 列: "), std::string::npos) << cfg.error().message;
  }
  auto dup = DecodeConfig("region = \"a\"\nregion = \"b\"\n", "config/config.toml");
  ASSERT_FALSE(dup.ok());
  // The position and the decoder's own description of the cause.
  EXPECT_EQ(dup.error().message.rfind("第 2 行第 ", 0), 0u) << dup.error().message;
  EXPECT_NE(dup.error().message.find("'region'"), std::string::npos) << dup.error().message;
}

// --- DefaultConfigText ------------------------------------------------------------------

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Braces would call the list-of-characters constructor with n and ' ', not make n spaces.
// NOLINTNEXTLINE(modernize-return-braced-init-list)
std::string sp(size_t n) { return std::string(n, ' '); }

TEST(DefaultConfigTextTest, SeventeenLinesByteExact) {
  const std::string customValue = "custom_domain = \"https://your-domain.example.com\"";
  const std::string prefixSetting = "prefix = \"photo/\"";
  const size_t commentColumn = prefixSetting.size() + 43;
  ASSERT_GT(commentColumn, customValue.size());
  const std::vector<std::string> want = {
      "# Kel-Varda 腾讯云 COS 相册工具配置文件",
      "",
      "# 腾讯云 COS 配置",
      "secret_id = \"AKID" + std::string(36, 'x') + "\"" + sp(5) + "# 访问密钥 ID",
      "secret_key = \"" + std::string(32, 'x') + "\"" + sp(12) + "# 访问密钥 Key",
      "bucket = \"example-bucket-1250000000\"" + sp(23) + "# 存储桶名称",
      "region = \"ap-shanghai\"" + sp(38) + "# COS 地域",
      prefixSetting + sp(43) + "# 扫描前缀",
      customValue + sp(commentColumn - customValue.size()) + "# 自定义域名（可选）",
      "",
      "# Web 服务器配置",
      "enable_web_server = true" + sp(4) + "# 是否启用 Web 服务器",
      "listen_addr = \"localhost:9999\"" + sp(4) + "# 监听地址",
      "base_path = \"/\"" + sp(13) + "# URL 基础路径",
      "test_mode = false" + sp(10) + "# 测试模式：跳过 COS 连接",
      "check_connection = true" + sp(4) + "# 是否检查 COS 连接",
      "read_metadata = true" + sp(7) + "# 是否读取图片的拍摄时间和尺寸",
  };
  std::string_view text = DefaultConfigText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.substr(text.size() - 2), "\n\n");
  auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 17u);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(lines[i], want[i]);
  }
  std::string joined;
  for (const auto& l : want) joined += l + "\n";
  EXPECT_EQ(text, joined);
}

TEST(DefaultConfigTextTest, SecretIdValueIs40Characters) {
  auto cfg = DecodeConfig(DefaultConfigText(), "config/config.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->SecretId.size(), 40u);
  EXPECT_EQ(cfg->SecretId.substr(0, 4), "AKID");
  EXPECT_EQ(cfg->SecretKey, std::string(32, 'x'));
  EXPECT_EQ(cfg->Bucket, "example-bucket-1250000000");
  EXPECT_EQ(cfg->Region, "ap-shanghai");
  EXPECT_EQ(cfg->Prefix, "photo/");
  EXPECT_EQ(cfg->CustomDomain.rfind("https://", 0), 0u);
  EXPECT_TRUE(cfg->EnableWebServer);
  EXPECT_EQ(cfg->ListenAddr, "localhost:9999");
  EXPECT_EQ(cfg->BasePath, "/");
  EXPECT_FALSE(cfg->TestMode);
  EXPECT_TRUE(cfg->CheckConnection);
  EXPECT_EQ(cfg->BucketURL, "");
  EXPECT_TRUE(cfg->ReadMetadata);
}

TEST(DefaultConfigTextTest, PassesRulesOneToTenFailsRuleEleven) {
  auto cfg = DecodeConfig(DefaultConfigText(), "config/config.toml");
  ASSERT_TRUE(cfg.ok());
  Status st = ValidateConfig(*cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, kRule11);
  cfg->TestMode = true;
  EXPECT_TRUE(ValidateConfig(*cfg).ok());
}

// --- Files: LoadConfig, GenerateDefaultConfig, checkConfigExists -------------------------

class ConfigFileTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_oldUmask);
    TempDirTest::TearDown();
  }
  static void writeConfig(const std::string& text) {
    fs::create_directories("config");
    std::ofstream out("config/config.toml", std::ios::binary | std::ios::trunc);
    out << text;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static void startCapture() { ::testing::internal::CaptureStdout(); }
  static std::string endCapture() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  mode_t m_oldUmask = 022;
};

constexpr const char* kValidFile =
    "secret_id = \"AKIDz8krbsJ5yKBZQpn74WFkmLPx3gnPhESA\"\n"
    "secret_key = \"Gu5t9xGARNpq86cd98joQYCN3Cozk1qA\"\n"
    "bucket = \"photos-1250000000\"\n"
    "region = \"ap-guangzhou\"\n"
    "prefix = \"photo/\"\n"
    "enable_web_server = true\n"
    "listen_addr = \"localhost:9999\"\n"
    "base_path = \"/\"\n"
    "check_connection = true\n";

TEST_F(ConfigFileTest, LoadConfigValid) {
  writeConfig(kValidFile);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->Bucket, "photos-1250000000");
  EXPECT_EQ(cfg->Region, "ap-guangzhou");
  EXPECT_FALSE(cfg->TestMode);
  EXPECT_TRUE(cfg->CheckConnection);
}

TEST_F(ConfigFileTest, AddressKeysAreTrimmedBeforeTheirCharactersAreChecked) {
  writeConfig(std::string(kValidFile) +
              "custom_domain = \"  img.example.com/pics//  \"\n"
              "bucket_url = \" http://127.0.0.1:9000\u3000\"\n"
              "allowed_hosts = [\" nas.local \", \"   \"]\n");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->CustomDomain, "img.example.com/pics//");
  EXPECT_EQ(cfg->BucketURL, "http://127.0.0.1:9000");
  EXPECT_EQ(cfg->AllowedHosts, std::vector<std::string>{"nas.local"});

  // Spaces alone mean no custom domain at all.
  writeConfig(std::string(kValidFile) + "custom_domain = \"   \"\n");
  cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_EQ(cfg->CustomDomain, "");

  // What remains inside is still refused.
  writeConfig(std::string(kValidFile) + "custom_domain = \" img.example.com other \"\n");
  cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message,
            "配置验证失败: custom_domain 不能含有空白、分号、逗号、引号或反斜杠");
}

TEST_F(ConfigFileTest, LoadConfigReadsAfreshEachTime) {
  writeConfig(kValidFile);
  ASSERT_TRUE(LoadConfig().ok());
  writeConfig(std::string(kValidFile) + "prefix2 = 1\n");
  writeConfig("region = \"ap-beijing\"\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, "配置验证失败: secret_id 不能为空，请编辑配置文件");
}

TEST_F(ConfigFileTest, LoadConfigMissingFile) {
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message,
            "无法读取配置文件 config/config.toml: open config/config.toml: No such file or "
            "directory");
}

TEST_F(ConfigFileTest, LoadConfigDirectoryInPlace) {
  fs::create_directories("config/config.toml");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message,
            "无法读取配置文件 config/config.toml: read config/config.toml: Is a directory");
}

TEST_F(ConfigFileTest, LoadConfigParseError) {
  writeConfig("secret_id = \"AKID\nbucket = 1\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message.rfind("无法解析配置文件 config/config.toml: 第 1 行第 ", 0), 0u)
      << cfg.error().message;
}

TEST_F(ConfigFileTest, LoadConfigWrongType) {
  writeConfig(std::string(kValidFile) + "test_mode = \"yes\"\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message,
            "无法解析配置文件 config/config.toml: 第 10 行: 键 test_mode 的类型不正确: "
            "应为布尔值，实际为字符串");
}

TEST_F(ConfigFileTest, LoadConfigValidationChain) {
  writeConfig("test_mode = true\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, "配置验证失败: secret_id 不能为空，请编辑配置文件");

  writeConfig(std::string(kValidFile) + "bucket_url = \"localhost:9000\"\n");
  cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, std::string("配置验证失败: ") + kBucketURLRule);
}

TEST_F(ConfigFileTest, LoadConfigNamesTheKeyWithAControlCharacter) {
  writeConfig(
      "secret_id = \"AKIDz8krbsJ5yKBZQpn74WFkmLPx3gnPhESA\"\n"
      "secret_key = \"Gu5t9xGARNpq86cd98joQYCN3Cozk1qA\"\n"
      "bucket = \"photos-1250000000\"\n"
      "region = \"ap-guangzhou\"\n"
      "base_path = \"/\"\n"
      "allowed_hosts = [\"nas.local\", \"a\\u001bb\"]\n");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, "配置验证失败: allowed_hosts 含有控制字符");
}

TEST_F(ConfigFileTest, LoadConfigEmptyFile) {
  writeConfig("");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, "配置验证失败: secret_id 不能为空，请编辑配置文件");
}

TEST_F(ConfigFileTest, DefaultFileLoadsOnlyInTestMode) {
  writeConfig(std::string(DefaultConfigText()));
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message, std::string("配置验证失败: ") + kRule11);

  std::string text(DefaultConfigText());
  auto pos = text.find("test_mode = false");
  ASSERT_NE(pos, std::string::npos);
  text.replace(pos, 17, "test_mode = true ");
  writeConfig(text);
  cfg = LoadConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message;
  EXPECT_TRUE(cfg->TestMode);
  EXPECT_EQ(cfg->Bucket, "example-bucket-1250000000");
}

constexpr const char* kGeneratedLines =
    "✅ 已生成配置文件: config/config.toml\n"
    "\n"
    "📋 配置文件说明:\n"
    "   1. 请编辑配置文件，填入您的腾讯云 COS 凭据\n"
    "   2. 以下为配置文件中需要修改的重要项目:\n"
    "      - secret_id: 替换为您的真实 Secret ID\n"
    "      - secret_key: 替换为您的真实 Secret Key\n"
    "      - bucket: 替换为您的真实存储桶名称\n"
    "      - region: 确认地域是否正确\n"
    "   3. 编辑完成后重新运行程序即可\n";

constexpr const char* kExistsLine = "配置文件 config/config.toml 已存在，跳过生成。\n";

TEST_F(ConfigFileTest, GenerateDefaultConfigCreates) {
  bool created = false;
  startCapture();
  Status st = GenerateDefaultConfig(&created);
  std::string out = endCapture();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(created);
  EXPECT_EQ(out, kGeneratedLines);
  EXPECT_EQ(slurp("config/config.toml"), DefaultConfigText());
  EXPECT_EQ(modeOf("config/config.toml"), 0600u);
  EXPECT_EQ(modeOf("config"), 0755u);
}

TEST_F(ConfigFileTest, GenerateDefaultConfigWithoutFlag) {
  startCapture();
  Status st = GenerateDefaultConfig();
  std::string out = endCapture();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(out, kGeneratedLines);
  EXPECT_TRUE(fs::is_regular_file("config/config.toml"));
}

TEST_F(ConfigFileTest, GenerateDefaultConfigIn0600EvenUnderOpenUmask) {
  ::umask(0);
  startCapture();
  Status st = GenerateDefaultConfig();
  endCapture();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(modeOf("config/config.toml"), 0600u);
}

TEST_F(ConfigFileTest, GenerateDefaultConfigIntoExistingDirectory) {
  fs::create_directory("config");
  ::chmod("config", 0700);
  startCapture();
  Status st = GenerateDefaultConfig();
  std::string out = endCapture();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(out, kGeneratedLines);
  EXPECT_EQ(modeOf("config"), 0700u);
}

TEST_F(ConfigFileTest, GenerateDefaultConfigKeepsExistingFile) {
  const char* cases[] = {"", "not = [valid toml", kValidFile};
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    writeConfig(content);
    ::chmod("config/config.toml", 0640);
    bool created = true;
    startCapture();
    Status st = GenerateDefaultConfig(&created);
    std::string out = endCapture();
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_FALSE(created);
    EXPECT_EQ(out, kExistsLine);
    EXPECT_EQ(slurp("config/config.toml"), content);
    EXPECT_EQ(modeOf("config/config.toml"), 0640u);
  }
}

TEST_F(ConfigFileTest, GenerateDefaultConfigDirectoryAtPath) {
  fs::create_directories("config/config.toml");
  bool created = true;
  startCapture();
  Status st = GenerateDefaultConfig(&created);
  std::string out = endCapture();
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(created);
  EXPECT_EQ(out, kExistsLine);
  EXPECT_TRUE(fs::is_directory("config/config.toml"));
  EXPECT_TRUE(fs::is_empty("config/config.toml"));
}

TEST_F(ConfigFileTest, GenerateDefaultConfigFileNamedConfig) {
  {
    std::ofstream out("config");
    out << "a file";
  }
  bool created = true;
  startCapture();
  Status st = GenerateDefaultConfig(&created);
  std::string out = endCapture();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "创建配置目录 config 失败: mkdir config: Not a directory");
  EXPECT_FALSE(created);
  EXPECT_EQ(out, "");
  EXPECT_EQ(slurp("config"), "a file");
}

TEST_F(ConfigFileTest, GenerateDefaultConfigUnexaminablePath) {
  fs::create_directory("config");
  fs::create_symlink("config.toml", "config/config.toml");  // a loop
  startCapture();
  Status st = GenerateDefaultConfig();
  std::string out = endCapture();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "检查配置文件 config/config.toml 状态时出错: stat config/config.toml: Too many "
            "levels of symbolic links");
  EXPECT_EQ(out, "");
}

TEST_F(ConfigFileTest, GenerateDefaultConfigDoesNotFollowADanglingLink) {
  // The secret-bearing file is created only where nothing stands, never through a link.
  fs::create_directory("config");
  fs::create_symlink("../elsewhere.toml", "config/config.toml");
  bool created = true;
  startCapture();
  Status st = GenerateDefaultConfig(&created);
  std::string out = endCapture();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "写入默认配置文件 config/config.toml 失败: open config/config.toml: File exists");
  EXPECT_FALSE(created);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists("elsewhere.toml"));
}

TEST_F(ConfigFileTest, CheckConfigExistsMissing) {
  startCapture();
  Status st = checkConfigExists();
  std::string out = endCapture();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "配置文件不存在");
  EXPECT_EQ(out,
            "❌ 配置文件不存在: config/config.toml\n"
            "💡 提示: 请先运行'立即生成'来创建默认配置\n");
  EXPECT_FALSE(fs::exists("config"));
}

TEST_F(ConfigFileTest, CheckConfigExistsPresent) {
  const std::function<void()> setups[] = {
      [] { writeConfig(kValidFile); },
      [] { writeConfig("this is = = not toml"); },
      [] { fs::create_directories("config/config.toml"); },
  };
  for (size_t i = 0; i < std::size(setups); ++i) {
    SCOPED_TRACE(i);
    fs::remove_all("config");
    setups[i]();
    startCapture();
    Status st = checkConfigExists();
    std::string out = endCapture();
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(out, "");
  }
}

TEST_F(ConfigFileTest, CheckConfigExistsUnexaminableCountsAsPresent) {
  fs::create_directory("config");
  fs::create_symlink("config.toml", "config/config.toml");
  startCapture();
  Status st = checkConfigExists();
  std::string out = endCapture();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kv::config
