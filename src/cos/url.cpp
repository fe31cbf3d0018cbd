/*
 * Turns the bucket settings and object keys into escaped text, host names and address parts. Two
 * paths start from the configuration: BuildBaseURL joins a prefix from the first setting that is
 * filled in and reports no errors, while ResolveBucketAddress splits and checks bucket_url, or
 * forms the default host, and can fail. HttpPictureOrigin picks one of the two by PrivateBucket
 * and cuts the answer down to scheme and authority. No state is kept, so the functions can be
 * called in any order.
 */
#include "cos/url.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace kv::cos {
namespace {

// The service escapes everything but the unreserved bytes, in signatures and in addresses.
constexpr platform::KeptBytes kUnreserved;
// A key's pieces are escaped one by one and joined by "/".
constexpr platform::KeptBytes kUnreservedAndSlash{"/"};

// A dot fails like any other foreign byte, so "a.b" cannot slip an extra label into the host name.
bool validLabelText(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Refuses control bytes, spaces, DEL, "@" and backslashes, so an authority with user info such as
// "user@host" does not pass. The cast matters where char is signed: a byte of 0x80 or above would
// otherwise be negative and fail the 0x20 test.
bool usableAuthority(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '@' || c == '\\') return false;
  }
  return true;
}

// The scheme and authority of an absolute http(s) address, scheme lower-cased; "" otherwise.
std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = platform::AsciiLowered(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  return scheme + "://" + std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The one place that knows how the service names a bucket's default host.
std::string bucketHostName(std::string_view bucket, std::string_view region) {
  return fmt::format("{}.cos.{}.myqcloud.com", bucket, region);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  return platform::PercentEncoded(s, kUnreserved, true);
}

std::string SignEscape(std::string_view s) { return platform::PercentEncoded(s, kUnreserved); }

std::string NormalizeDomain(std::string_view domain) {
  domain = platform::TrimSpace(domain);
  if (domain.empty()) return {};
  std::string out;
  if (!platform::HasPrefixFoldASCII(domain, "http://") &&
      !platform::HasPrefixFoldASCII(domain, "https://")) {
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
  return "https://" + bucketHostName(cfg.Bucket, cfg.Region) + "/";
}

std::string EncodeKeyToURL(std::string_view key) {
  std::string out;
  AppendEncodedKey(out, key);
  return out;
}

void AppendEncodedKey(std::string& out, std::string_view key) {
  // "/" is the only byte kept between pieces; every piece is escaped as a query component.
  platform::AppendPercentEncoded(out, key, kUnreservedAndSlash, true);
}

std::string EncodeKeyToPath(std::string_view key) {
  return platform::PercentEncoded(key, kUnreservedAndSlash);
}

Result<BucketAddress> ResolveBucketAddress(const config::Config& cfg) {
  BucketAddress a;
  if (cfg.BucketURL.empty()) {
    KV_TRY_ASSIGN(a.host, DefaultBucketHost(cfg.Bucket, cfg.Region));
    a.origin = "https://" + a.host;
    a.path = "/";
    return a;
  }
  const auto invalid = [&] {
    return Error{fmt::format("bucket_url '{}' 不是有效的 http(s) 地址", cfg.BucketURL)};
  };
  std::string_view url = cfg.BucketURL;
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos ||
      (url.substr(0, scheme) != "http" && url.substr(0, scheme) != "https")) {
    return invalid();
  }
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // When no delimiter follows the authority, end is npos, which substr would reject as a start
  // position, hence the separate empty view.
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (!usableAuthority(authority) || path.find_first_of("?# ") != std::string_view::npos) {
    return invalid();
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  a.host = std::string(authority);
  a.origin = std::string(url.substr(0, scheme + 3)) + a.host;
  a.path = std::string(path) + "/";
  return a;
}

std::string HttpPictureOrigin(const config::Config& cfg) {
  std::string origin;
  if (cfg.PrivateBucket) {
    // An address that does not resolve leaves origin empty, so the error is dropped and the caller
    // gets "".
    if (auto a = ResolveBucketAddress(cfg)) origin = originOf(a->origin);
  } else {
    origin = originOf(BuildBaseURL(cfg));
  }
  return origin.starts_with("http://") ? origin : std::string();
}

Result<std::string> DefaultBucketHost(std::string_view bucket, std::string_view region) {
  if (!validLabelText(bucket) || !validLabelText(region)) {
    return Error{
        fmt::format("存储桶 '{}' 与地域 '{}' 无法组成有效的 COS 访问地址", bucket, region)};
  }
  return bucketHostName(bucket, region);
}

}  // namespace kv::cos
