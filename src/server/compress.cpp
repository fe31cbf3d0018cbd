#include "server/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "platform/text.hpp"

namespace kv::server {
namespace {

// True when the parameters of one Accept-Encoding entry give it weight zero ("q=0", "q=0.000").
bool weightIsZero(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view param = platform::TrimSpace(params.substr(0, semi), platform::SpaceSet::kHttp);
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = platform::TrimSpace(param.substr(0, eq), platform::SpaceSet::kHttp);
    if (!platform::EqualFoldASCII(name, "q")) continue;
    std::string_view value = platform::TrimSpace(param.substr(eq + 1), platform::SpaceSet::kHttp);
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

namespace {

// Raw deflate of `data` at the highest level (it is done once), appended to `out`. The first
// part of a spliced member ends on a byte boundary without ending the stream, so a stored
// block can follow; the last part ends the stream.
Status rawDeflate(std::string_view data, bool last, std::string& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error{"gzip: deflateInit2 failed"};
  }
  const std::size_t start = out.size();
  out.resize(start + deflateBound(&zs, static_cast<uLong>(data.size())) + 16);
  zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  zs.avail_out = static_cast<uInt>(out.size() - start);
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0;
  std::string reason = zs.msg != nullptr ? zs.msg : "deflate failed";
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  if (!done) return Error{"gzip: " + reason};
  return {};
}

void appendLittleEndian32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t crcOf(std::uint32_t crc, std::string_view data) {
  return static_cast<std::uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

Result<GzipSplice> GzipSplice::Create(std::string_view before, std::string_view after) {
  if (before.size() > UINT_MAX || after.size() > UINT_MAX) return Error{"gzip: text too long"};
  GzipSplice s;
  // The fixed header: no name, no time, made on Unix.
  s.m_head.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  KV_TRY(rawDeflate(before, false, s.m_head));
  KV_TRY(rawDeflate(after, true, s.m_tail));
  s.m_beforeCrc = crcOf(0, before);
  s.m_afterCrc = crcOf(0, after);
  s.m_beforeSize = before.size();
  s.m_afterSize = after.size();
  return s;
}

void GzipSplice::AppendPiece(std::string& out, std::string_view piece) {
  // A stored block that is not the last: three header bits (zero), padding to the byte, then
  // its length and the length's complement.
  const auto size = static_cast<std::uint16_t>(std::min(piece.size(), kMaxPiece));
  const auto complement = static_cast<std::uint16_t>(~size);
  const char header[5] = {0, static_cast<char>(size & 0xFF), static_cast<char>(size >> 8),
                          static_cast<char>(complement & 0xFF), static_cast<char>(complement >> 8)};
  out.append(header, sizeof header);
  out.append(piece.substr(0, size));
}

void GzipSplice::AppendTrailer(std::string& out, std::string_view piece) const {
  piece = piece.substr(0, kMaxPiece);
  const auto crc = static_cast<std::uint32_t>(
      crc32_combine(crcOf(m_beforeCrc, piece), m_afterCrc, static_cast<z_off_t>(m_afterSize)));
  appendLittleEndian32(out, crc);
  // The length modulo 2^32, as the format keeps it.
  appendLittleEndian32(out, static_cast<std::uint32_t>(m_beforeSize + piece.size() + m_afterSize));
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
    std::string_view coding = platform::TrimSpace(entry.substr(0, semi), platform::SpaceSet::kHttp);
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
