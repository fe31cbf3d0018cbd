#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "photos/facts.hpp"
#include "platform/result.hpp"

namespace kv::photos {

// Where a picture's bytes come from: its length, and ranges of it read on demand (for a
// bucket, signed Range requests).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The picture's length in bytes, as the catalogue gives it.
  virtual std::uint64_t Size() const = 0;
  // Replaces `out` with bytes [offset, offset + length) of the picture; fewer only where the
  // file ends. Fails with the cause (the transport's or the server's text).
  virtual Status Read(std::uint64_t offset, std::size_t length, std::string& out) = 0;
};

// How much one picture may cost.
struct ReadLimits {
  std::size_t firstRead = std::size_t{64} * 1024;       // bytes asked for at the start of the file
  std::size_t maxBytes = std::size_t{4} * 1024 * 1024;  // bytes read from the source at most
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Prepares the metadata library once per process; call before any thread reads a picture.
void InitMetadataReader();

// Reads what the picture says about itself from its head: the first `firstRead` bytes, and
// further ranges only where the file's own structure points there. A picture without any
// date or size is no error (the fields stay unset). Fails with the cause when the bytes are
// not a picture the library can parse, when the source fails, or when the picture would
// cost more than the limits allow. Never throws.
Result<PictureFacts> ReadPictureFacts(ByteSource& source, const ReadLimits& limits = {});

}  // namespace kv::photos
