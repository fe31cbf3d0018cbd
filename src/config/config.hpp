#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kv::config {

// The configuration record, decoded from config/config.toml and validated.
struct Config {
  std::string SecretId;
  std::string SecretKey;
  std::string Bucket;
  std::string Region;
  std::string Prefix;
  std::string CustomDomain;
  bool EnableWebServer = false;
  std::string ListenAddr;
  std::string BasePath;
  bool TestMode = false;
  bool CheckConnection = false;
  // Optional full base address of the bucket (scheme included); empty for the default host.
  std::string BucketURL;
  // The bucket refuses anonymous reads: the gallery loads pictures through short-lived signed
  // addresses handed out by the server instead of the catalogue's public ones.
  bool PrivateBucket = false;
  // Further names this machine is reached by (a reverse proxy's, a router's DNS name): requests
  // whose Host is none of this machine's own names nor one of these are refused.
  std::vector<std::string> AllowedHosts;
  // After each catalogue build from the command line, read the head of every picture not yet
  // read (capture time, pixel size, camera) into the picture store.
  bool ReadMetadata = true;
};

// Where the service listens when the configuration file is the default one; the probes fall
// back to it when no configuration loads.
inline constexpr const char* kDefaultListenHost = "localhost";
inline constexpr int kDefaultListenPort = 9999;

inline constexpr const char* kConfigDir = "config";
inline constexpr const char* kConfigPath = "config/config.toml";

// A listen address split into its parts.
struct ListenAddress {
  std::string Host;  // brackets of an IPv6 literal removed; empty: every interface
  int Port = 0;      // 1 to 65535
};

// The one parser of `listen_addr` ("host:port", "[v6]:port", ":port"), used by the server and
// by everything that probes it. The port is all digits, 1 to 65535. Fails with
// "missing port in address" or "invalid port".
Result<ListenAddress> ParseListenAddr(std::string_view addr);

// The text written into a new configuration file.
std::string_view DefaultConfigText();

// Reads, decodes and validates config/config.toml. Errors: "无法读取配置文件 ...",
// "无法解析配置文件 ...", "配置验证失败: ...".
Result<Config> LoadConfig();

// Decodes TOML text into a Config (no validation). `path` only names the file in errors.
Result<Config> DecodeConfig(std::string_view text, const std::string& path);

// Checks the validation rules in order; the error names the first that fails. Besides the
// rules for each key, no string value may hold a control character ("KEY 含有控制字符"), and
// custom_domain, bucket_url and allowed_hosts, which end up in addresses and headers, may
// hold no white space, ';', ',', quotes or backslashes ("KEY
// 不能含有空白、分号、逗号、引号或反斜杠").
Status ValidateConfig(const Config& cfg);

// Writes the default configuration file (mode 0600) when none exists, with its explanation
// lines on standard output. `created` tells whether this call wrote it.
Status GenerateDefaultConfig(bool* created = nullptr);

// Fails with "配置文件不存在" (after two lines on standard output) only when the file is absent.
Status checkConfigExists();

}  // namespace kv::config
