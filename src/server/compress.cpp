#include "server/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "platform/text.hpp"

namespace kv::server {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the parameters of one Accept-Encoding entry give it weight zero ("q=0", "q=0.000").
bool weightIsZero(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(param.substr(0, eq));
    if (!platform::EqualFoldASCII(name, "q")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.empty() || value.front() != '0') return false;
    return std::all_of(value.begin() + 1, value.end(), [](char c) { return c == '.' || c == '0'; });
  }
  return false;
}

}  // namespace

Status GzipCompressTo(std::string_view data, int fd) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper rather than a zlib one. Level 6 gives nearly all of
  // level 9's size on catalogue text at about half the time.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"gzip: deflateInit2 failed"};
  }
  std::string out(std::size_t{256} * 1024, '\0');
  int rc = Z_OK;
  const auto* next = reinterpret_cast<const Bytef*>(data.data());
  std::size_t left = data.size();
  Status written;
  do {
    if (zs.avail_in == 0 && left > 0) {
      auto take = static_cast<uInt>(std::min<std::size_t>(left, UINT_MAX));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = take;
      next += take;
      left -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    rc = deflate(&zs, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    std::size_t produced = out.size() - zs.avail_out;
    if (produced > 0) written = platform::WriteAll(fd, std::string_view(out.data(), produced));
  } while (written && (rc == Z_OK || rc == Z_BUF_ERROR));
  std::string reason = zs.msg != nullptr ? zs.msg : "deflate failed";
  deflateEnd(&zs);
  if (!written) return written;
  if (rc != Z_STREAM_END) return Error{"gzip: " + reason};
  return {};
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  // An entry naming gzip decides; "*" only speaks for codings the client does not name.
  std::optional<bool> named;
  std::optional<bool> any;
  while (!acceptEncoding.empty()) {
    auto comma = acceptEncoding.find(',');
    std::string_view entry = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view{} : acceptEncoding.substr(comma + 1);
    auto semi = entry.find(';');
    std::string_view coding = trim(entry.substr(0, semi));
    std::string_view params =
        semi == std::string_view::npos ? std::string_view{} : entry.substr(semi + 1);
    if (platform::EqualFoldASCII(coding, "gzip") || platform::EqualFoldASCII(coding, "x-gzip")) {
      named = named.value_or(false) || !weightIsZero(params);
    } else if (coding == "*") {
      any = !weightIsZero(params);
    }
  }
  if (named) return *named;
  return any.value_or(false);
}

}  // namespace kv::server
