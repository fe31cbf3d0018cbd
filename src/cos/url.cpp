#include "cos/url.hpp"

#include <fmt/format.h>

namespace kv::cos {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view s, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool startsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != p[i]) return false;
  }
  return true;
}

bool validLabelText(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, true); }

std::string SignEscape(std::string_view s) { return escape(s, false); }

std::string NormalizeDomain(std::string_view domain) {
  while (!domain.empty() && isSpace(domain.front())) domain.remove_prefix(1);
  while (!domain.empty() && isSpace(domain.back())) domain.remove_suffix(1);
  if (domain.empty()) return {};
  std::string out;
  if (!startsWithNoCase(domain, "http://") && !startsWithNoCase(domain, "https://")) {
    out = "https://";
  }
  out += domain;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string BuildBaseURL(const config::Config& cfg) {
  std::string custom = NormalizeDomain(cfg.CustomDomain);
  if (!custom.empty()) return custom + "/";
  if (!cfg.BucketURL.empty()) {
    std::string base = cfg.BucketURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/";
  }
  return fmt::format("https://{}.cos.{}.myqcloud.com/", cfg.Bucket, cfg.Region);
}

std::string EncodeKeyToURL(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 16);
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out += QueryEscape(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

Result<std::string> DefaultBucketHost(std::string_view bucket, std::string_view region) {
  if (!validLabelText(bucket) || !validLabelText(region)) {
    return Error{fmt::format("存储桶 '{}' 与地域 '{}' 无法组成有效的 COS 访问地址", bucket, region)};
  }
  return fmt::format("{}.cos.{}.myqcloud.com", bucket, region);
}

}  // namespace kv::cos
