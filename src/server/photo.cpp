#include "server/photo.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace kv::server {
namespace {

// A cached redirect must not outlive its signed address: the browser may still be loading
// the picture when the cache entry ends.
constexpr std::int64_t kRedirectMarginSeconds = 300;

// The renditions the gallery page asks for. Each signed processing request is billed to the
// bucket's owner, so only these sizes, formats and qualities are signed: a visitor cannot
// make the owner pay for arbitrary work.
constexpr std::array<int, 7> kThumbnailWidths = {160, 240, 320, 480, 640, 960, 1280};
constexpr std::array<int, 6> kViewerSides = {640, 960, 1280, 1600, 1920, 2560};
constexpr std::string_view kThumbnailQuality = "80";
constexpr std::string_view kViewerQuality = "85";
// HEIC originals shown whole, as JPEG.
constexpr std::string_view kOriginalAsJPEG = "imageMogr2/format/jpeg";

// Takes `prefix` off the front of `s`.
bool eat(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes a decimal number off the front of `s`: digits only, no leading zero.
std::optional<int> eatNumber(std::string_view& s) {
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || s.front() == '0') return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(end - s.data()));
  return value;
}

template <std::size_t N>
bool oneOf(const std::array<int, N>& set, std::optional<int> value) {
  return value && std::find(set.begin(), set.end(), *value) != set.end();
}

// The "/format/<F>/quality/<Q>" tail of a rendition; F is webp or jpeg.
bool formatTail(std::string_view s, std::string_view quality) {
  if (!eat(s, "/format/")) return false;
  if (!eat(s, "webp") && !eat(s, "jpeg")) return false;
  return eat(s, "/quality/") && s == quality;
}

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

std::optional<std::string> PageImageQuery(std::string_view rawQuery) {
  if (rawQuery.empty() || rawQuery == kOriginalAsJPEG) return std::string(rawQuery);
  std::string_view s = rawQuery;
  if (!eat(s, "imageMogr2/thumbnail/")) return std::nullopt;
  std::optional<int> width = eatNumber(s);
  if (!width || !eat(s, "x")) return std::nullopt;
  if (s.starts_with('/')) {
    if (!oneOf(kThumbnailWidths, width) || !formatTail(s, kThumbnailQuality)) return std::nullopt;
    return std::string(rawQuery);
  }
  // A viewer rendition, whose "only shrink" sign arrives escaped from browsers and literal
  // from other clients.
  std::optional<int> height = eatNumber(s);
  if (!oneOf(kViewerSides, width) || !oneOf(kViewerSides, height)) return std::nullopt;
  if (!eat(s, ">") && !eat(s, "%3E") && !eat(s, "%3e")) return std::nullopt;
  if (!formatTail(s, kViewerQuality)) return std::nullopt;
  // One spelling in the address: the storage signs the decoded sign either way, and one
  // address per rendition keeps one copy in the browser's cache.
  return fmt::format("imageMogr2/thumbnail/{}x{}%3E{}", *width, *height, s);
}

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
  std::optional<std::string> query = PageImageQuery(req.rawQuery);
  if (!query) {
    WritePlainError(resp, 400, "不支持的图片参数");
    return;
  }
  cos::SignedAddress address = signer.Sign(key, *query, now);
  std::int64_t maxAge = std::max<std::int64_t>(0, address.expires - now - kRedirectMarginSeconds);
  resp.status = 302;
  resp.Set("Location", std::move(address.url));
  resp.Set("Cache-Control", fmt::format("private, max-age={}", maxAge));
}

}  // namespace kv::server
