#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::server {

// Writes the gzip member (RFC 1952) of `data` to `fd` piece by piece, at a level that suits
// text sent many times and compressed once; the compressed text is never held in memory
// whole. Fails with "gzip: reason" when zlib refuses, or "write: reason".
Status GzipCompressTo(std::string_view data, int fd);

// A gzip member (RFC 1952) of a text that differs between answers only in one short piece:
// the text before and after the piece is compressed once, and each answer puts its piece in
// as it stands (a stored block), so an answer costs a CRC of the piece and a few bytes of
// framing, never a compression of the whole text. The piece, left uncompressed and apart
// from the rest, also shows nothing of itself through the answer's size.
class GzipSplice {
 public:
  // The longest piece one stored block holds.
  static constexpr std::size_t kMaxPiece = 65535;

  // Compresses `before` and `after`; fails with "gzip: reason" when zlib refuses.
  static Result<GzipSplice> Create(std::string_view before, std::string_view after);

  // The member up to the piece: the gzip header and `before` compressed.
  std::string_view Head() const { return m_head; }
  // `after` compressed, ending the compressed stream.
  std::string_view Tail() const { return m_tail; }
  // Appends the stored block holding `piece` (at most kMaxPiece bytes), which goes between
  // Head() and Tail().
  static void AppendPiece(std::string& out, std::string_view piece);
  // Appends the member's trailer (the CRC-32 and length of before + piece + after), which
  // goes after Tail().
  void AppendTrailer(std::string& out, std::string_view piece) const;

 private:
  GzipSplice() = default;

  std::string m_head;
  std::string m_tail;
  std::uint32_t m_beforeCrc = 0;
  std::uint32_t m_afterCrc = 0;
  std::size_t m_beforeSize = 0;
  std::size_t m_afterSize = 0;
};

// True when an Accept-Encoding value admits gzip: a "gzip", "x-gzip" or "*" entry whose
// weight is not zero.
bool AcceptsGzip(std::string_view acceptEncoding);

}  // namespace kv::server
