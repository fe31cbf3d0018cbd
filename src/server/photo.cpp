#include "server/photo.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "cos/url.hpp"

namespace kv::server {
namespace {

// A cached redirect must not outlive its signed address: the browser may still be loading
// the picture when the cache entry ends.
constexpr std::int64_t kRedirectMarginSeconds = 300;

// The image processing the gallery page asks for (thumbnails, and HEIC shown as JPEG); each
// signed processing request is billed to the bucket's owner, so no other is signed.
constexpr std::string_view kPageQueries[] = {
    "",
    "imageMogr2/thumbnail/500x",
    "imageMogr2/format/jpeg",
    "imageMogr2/format/jpeg/thumbnail/500x",
};

// A key the catalogue can hold: no empty, "." or ".." segment, which the storage's address
// would read as another object's path.
bool plainSegments(std::string_view key) {
  for (;;) {
    auto slash = key.find('/');
    std::string_view segment = key.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    key.remove_prefix(slash + 1);
  }
}

}  // namespace

void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now) {
  // Only catalogue pictures are handed out: a visitor must not read the rest of the bucket.
  if (!plainSegments(key) || !key.starts_with(cfg.Prefix)) {
    WritePlainError(resp, 404, "404 page not found");
    return;
  }
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      WritePlainError(resp, 404, "404 page not found");
      return;
    }
  }
  if (std::find(std::begin(kPageQueries), std::end(kPageQueries), req.rawQuery) ==
      std::end(kPageQueries)) {
    WritePlainError(resp, 400, "不支持的图片参数");
    return;
  }
  cos::SignedAddress address = signer.Sign(key, req.rawQuery, now);
  std::int64_t maxAge = std::max<std::int64_t>(0, address.expires - now - kRedirectMarginSeconds);
  resp.status = 302;
  resp.Set("Location", std::move(address.url));
  resp.Set("Cache-Control", fmt::format("private, max-age={}", maxAge));
}

}  // namespace kv::server
