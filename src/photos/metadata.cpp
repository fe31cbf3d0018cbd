#include "photos/metadata.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>

#include "photos/facts.hpp"
#include "platform/text.hpp"

// The library's 0.27 interface hands images and IO around in std::auto_ptr; every use of it
// below is the library's own type, so its deprecation says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kv::photos {
namespace {

// ---- The two library interfaces behind one set of names -------------------------------------

#if EXIV2_TEST_VERSION(0, 28, 0)
using IoPtr = Exiv2::BasicIo::UniquePtr;
using ImagePtr = Exiv2::Image::UniquePtr;
using IoCount = std::size_t;     // byte counts of read and write
using IoOffset = std::int64_t;   // seek offsets
using IoPosition = std::size_t;  // tell()
using ValueIndex = std::size_t;

[[noreturn]] void throwReadFailed() {
  throw Exiv2::Error(Exiv2::ErrorCode::kerInputDataReadFailed);
}
[[noreturn]] void throwWriteRefused() { throw Exiv2::Error(Exiv2::ErrorCode::kerImageWriteFailed); }
std::int64_t integerOf(const Exiv2::Value& value, ValueIndex n) { return value.toInt64(n); }
ImagePtr openImage(IoPtr io) { return Exiv2::ImageFactory::open(std::move(io)); }
#else
using IoPtr = Exiv2::BasicIo::AutoPtr;
using ImagePtr = Exiv2::Image::AutoPtr;
using IoCount = long;
using IoOffset = long;
using IoPosition = long;
using ValueIndex = long;

[[noreturn]] void throwReadFailed() { throw Exiv2::Error(Exiv2::kerInputDataReadFailed); }
[[noreturn]] void throwWriteRefused() { throw Exiv2::Error(Exiv2::kerImageWriteFailed); }
std::int64_t integerOf(const Exiv2::Value& value, ValueIndex n) { return value.toLong(n); }
ImagePtr openImage(IoPtr io) { return Exiv2::ImageFactory::open(io); }
#endif

// ---- What one picture may cost ----------------------------------------------------------------

// Reads past the first one fetch at least this much, so a parser stepping through small
// records costs one request per block rather than one per record.
constexpr std::size_t kBlock = std::size_t{32} * 1024;
// A read longer than this is of something the parser takes whole but looks at only in part:
// a container box read before its children are read one by one, an embedded preview, a
// whole-file buffer. It gets the bytes already fetched and zeros for the rest, so such a
// picture costs a seek instead of a download. Metadata itself is smaller.
constexpr std::size_t kLazyRead = std::size_t{1024} * 1024;
// Above this a read is refused outright instead of zero-filled: touching that much memory
// for a picture's head is a sign of a hostile length.
constexpr std::size_t kMaxZeroFill = std::size_t{64} * 1024 * 1024;
// TIFF-based formats are parsed from one buffer of the whole file's size (mostly untouched
// zero pages); larger files than this are not mapped.
constexpr std::uint64_t kMaxMapSize = 1024ULL * 1024 * 1024;
// The end of a TIFF-based file fetched before it is parsed from one buffer.
constexpr std::uint64_t kTiffTail = 64ULL * 1024;
// Larger objects are not pictures worth reading.
constexpr std::uint64_t kMaxPictureSize = 4ULL * 1024 * 1024 * 1024;

// ---- The cache of fetched ranges ----------------------------------------------------------

enum class Failure { kNone, kSource, kDeadline, kBudget };

// The bytes of one picture fetched so far, the budget they came out of, and why fetching
// stopped, if it did. Lives beside the IO object the library owns, so the cause of a failed
// read survives the library destroying that object.
class Fetcher {
 public:
  Fetcher(ByteSource& source, const ReadLimits& limits)
      : m_source(source), m_limits(limits), m_size(source.Size()) {}

  std::uint64_t Size() const { return m_size; }
  Failure failure() const { return m_failure; }
  const Error& failureError() const { return m_failureError; }

  // Makes bytes [offset, offset + length) of the file available, fetching the missing parts
  // rounded up to a block. The first fetch of all is the head of `firstRead` bytes.
  bool Ensure(std::uint64_t offset, std::size_t length) {
    if (!fetchHead()) return false;
    const std::uint64_t limit = m_size;
    const std::uint64_t end = std::min(limit, offset + length);
    if (offset >= end) return true;
    while (true) {
      const auto gap = firstGap(offset, end);
      if (!gap) return true;
      auto [from, to] = *gap;
      // Round up a gap that reaches the end of the request, up to the next cached range.
      if (to == end) {
        const std::uint64_t rounded =
            std::min(limit, from + std::max<std::uint64_t>(to - from, kBlock));
        to = std::max(to, std::min(rounded, nextCachedAfter(to)));
      }
      if (!fetch(from, to, end)) return false;
      offset = std::min<std::uint64_t>(to, end);
    }
  }

  // Copies bytes [offset, offset + length) as far as they are cached; zeros where they are
  // not. Returns whether every byte was cached.
  bool Copy(std::uint64_t offset, std::size_t length, unsigned char* out) const {
    std::memset(out, 0, length);
    bool whole = true;
    std::uint64_t at = offset;
    const std::uint64_t end = offset + length;
    auto it = m_extents.upper_bound(at);
    if (it != m_extents.begin()) --it;
    for (; it != m_extents.end() && it->first < end; ++it) {
      const std::uint64_t from = std::max(at, it->first);
      const std::uint64_t to = std::min<std::uint64_t>(end, it->first + it->second.size());
      if (from >= to) continue;
      if (from > at) whole = false;
      std::memcpy(out + (from - offset), it->second.data() + (from - it->first), to - from);
      at = to;
    }
    return whole && at >= end;
  }

  // True when bytes [offset, offset + length) are all cached.
  bool Cached(std::uint64_t offset, std::size_t length) const {
    return !firstGap(offset, std::min(m_size, offset + length));
  }

  // Copies every cached range into `out`, a zeroed buffer of
  // Size() bytes, touching no other byte of it.
  void CopySparse(unsigned char* out) const {
    const std::uint64_t size = Size();
    for (const auto& [offset, bytes] : m_extents) {
      if (offset >= size) break;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size - offset));
      std::copy_n(bytes.data(), n, out + offset);
    }
  }

  // Stops all further fetching with this cause.
  void Refuse(Error error) { fail(Failure::kBudget, std::move(error)); }

  bool PastDeadline() {
    if (m_failure != Failure::kNone) return m_failure == Failure::kDeadline;
    if (std::chrono::steady_clock::now() < m_limits.deadline) return false;
    fail(Failure::kDeadline, Error{"读取图片超时"});
    return true;
  }

 private:
  bool fetchHead() {
    if (m_headDone) return true;
    m_headDone = true;
    const std::uint64_t head =
        std::min<std::uint64_t>(m_size, std::min(m_limits.firstRead, m_limits.maxBytes));
    if (head == 0) return true;
    return fetch(0, head, head);
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> firstGap(std::uint64_t from,
                                                                  std::uint64_t to) const {
    std::uint64_t at = from;
    auto it = m_extents.upper_bound(at);
    if (it != m_extents.begin()) --it;
    for (; it != m_extents.end() && it->first < to; ++it) {
      const std::uint64_t extentEnd = it->first + it->second.size();
      if (extentEnd <= at) continue;
      if (it->first > at) return std::make_pair(at, std::min(to, it->first));
      at = extentEnd;
      if (at >= to) return std::nullopt;
    }
    if (at >= to) return std::nullopt;
    return std::make_pair(at, to);
  }

  std::uint64_t nextCachedAfter(std::uint64_t at) const {
    const auto it = m_extents.lower_bound(at);
    return it == m_extents.end() ? m_size : it->first;
  }

  // Fetches [from, to), of which [from, needed) is what the caller asked for: the rounding
  // is given up before the budget is.
  bool fetch(std::uint64_t from, std::uint64_t to, std::uint64_t needed) {
    if (m_failure != Failure::kNone) return false;
    if (PastDeadline()) return false;
    const std::uint64_t left = m_limits.maxBytes - std::min(m_limits.maxBytes, m_fetched);
    if (to - from > left) {
      const std::uint64_t must = std::min(to, needed) - from;
      if (must > left) {
        return fail(Failure::kBudget,
                    Error{fmt::format("图片元数据超出读取上限 {} 字节", m_limits.maxBytes)});
      }
      to = from + left;
    }
    const auto length = static_cast<std::size_t>(to - from);
    std::string bytes;
    if (auto status = m_source.Read(from, length, bytes); !status) {
      return fail(Failure::kSource, status.error());
    }
    if (bytes.size() > length) bytes.resize(length);
    m_fetched += bytes.size();
    if (bytes.size() < length) {
      return fail(Failure::kSource, Error{fmt::format("读取第 {} 字节起的 {} 字节只得到 {} 字节",
                                                      from, length, bytes.size())});
    }
    insert(from, std::move(bytes));
    return true;
  }

  void insert(std::uint64_t from, std::string bytes) {
    // Merge with the ranges this one touches so the map stays a list of disjoint runs.
    std::uint64_t to = from + bytes.size();
    auto it = m_extents.upper_bound(from);
    if (it != m_extents.begin()) {
      auto before = std::prev(it);
      if (before->first + before->second.size() >= from) it = before;
    }
    std::uint64_t start = from;
    std::string merged;
    while (it != m_extents.end() && it->first <= to) {
      const std::uint64_t itEnd = it->first + it->second.size();
      if (it->first < start) {
        merged = it->second.substr(0, static_cast<std::size_t>(start - it->first));
        start = it->first;
      }
      if (itEnd > to) {
        bytes.append(it->second, static_cast<std::size_t>(to - it->first), std::string::npos);
        to = itEnd;
      }
      it = m_extents.erase(it);
    }
    merged += bytes;
    m_extents.emplace(start, std::move(merged));
  }

  bool fail(Failure kind, Error error) {
    if (m_failure == Failure::kNone) {
      m_failure = kind;
      m_failureError = std::move(error);
    }
    return false;
  }

  ByteSource& m_source;
  ReadLimits m_limits;
  std::uint64_t m_size;
  bool m_headDone = false;
  std::map<std::uint64_t, std::string> m_extents;
  std::size_t m_fetched = 0;
  Failure m_failure = Failure::kNone;
  Error m_failureError;
};

// ---- The IO the library reads through ---------------------------------------------------

// Reads a picture through the fetcher: the library decides where the metadata lies, seeks
// cost nothing, and only what it actually reads is fetched. Writing is refused.
class RangeIo final : public Exiv2::BasicIo {
 public:
  explicit RangeIo(Fetcher& fetcher) : m_fetcher(fetcher) {}
  RangeIo(const RangeIo&) = delete;
  RangeIo& operator=(const RangeIo&) = delete;
  ~RangeIo() override { unmap(); }

  int open() override {
    m_pos = 0;
    m_eof = false;
    m_open = true;
    return 0;
  }
  int close() override {
    m_open = false;
    unmap();
    return 0;
  }

  IoCount write(const Exiv2::byte* /*data*/, IoCount /*count*/) override { return 0; }
  IoCount write(Exiv2::BasicIo& /*src*/) override { return 0; }
  int putb(Exiv2::byte /*data*/) override { return EOF; }
  void transfer(Exiv2::BasicIo& /*src*/) override { throwWriteRefused(); }

#if EXIV2_TEST_VERSION(0, 28, 0)
  Exiv2::DataBuf read(std::size_t count) override { return readBuf(count); }
#else
  Exiv2::DataBuf read(long count) override { return readBuf(count); }
#endif

  // Makes the picture end at the first byte not yet fetched once `image` knows its pixel
  // size: for formats whose parser walks every pixel record to the end of the file (PNG's
  // chunks), though the metadata comes before the pixels.
  void EndOnceSized(const Exiv2::Image* image) { m_sizedImage = image; }

  IoCount read(Exiv2::byte* buf, IoCount count) override {
    if (!(count > 0)) return 0;
    const std::uint64_t size = m_fetcher.Size();
    const std::uint64_t avail = m_pos < size ? size - m_pos : 0;
    if (static_cast<std::uint64_t>(count) > avail) m_eof = true;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, avail));
    if (n == 0) return 0;
    if (endsHere(n)) return 0;
    if (m_fetcher.PastDeadline()) throwReadFailed();
    if (n <= kLazyRead) {
      if (!m_fetcher.Ensure(m_pos, n)) throwReadFailed();
    } else if (n > kMaxZeroFill) {
      return 0;
    }
    m_fetcher.Copy(m_pos, n, buf);
    m_pos += n;
    return static_cast<IoCount>(n);
  }

  int getb() override {
    if (m_pos >= m_fetcher.Size() || endsHere(1)) {
      m_eof = true;
      return EOF;
    }
    if (!m_fetcher.Ensure(m_pos, 1)) throwReadFailed();
    unsigned char byte = 0;
    m_fetcher.Copy(m_pos, 1, &byte);
    ++m_pos;
    return byte;
  }

  int seek(IoOffset offset, Position from) override {
    std::int64_t base = 0;
    if (from == Exiv2::BasicIo::cur) base = static_cast<std::int64_t>(m_pos);
    if (from == Exiv2::BasicIo::end) base = static_cast<std::int64_t>(m_fetcher.Size());
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    if (target < 0) return 1;
    if (static_cast<std::uint64_t>(target) > m_fetcher.Size()) {
      m_eof = true;
      return 1;
    }
    m_pos = static_cast<std::uint64_t>(target);
    m_eof = false;
    return 0;
  }

  Exiv2::byte* mmap(bool isWriteable) override {
    if (isWriteable) throwWriteRefused();
    unmap();
    const std::uint64_t size = m_fetcher.Size();
    if (size > kMaxMapSize) {
      m_fetcher.Refuse(Error{"图片文件过大"});
      throwReadFailed();
    }
    // TIFF writers put the directories right after the header or after the pixels, at the
    // end of the file. The head is here already; one request for the tail covers the other
    // kind. Whatever neither holds reads as zeros.
    const std::uint64_t tail = std::min<std::uint64_t>(size, kTiffTail);
    if (!m_fetcher.Ensure(size - tail, static_cast<std::size_t>(tail)) &&
        m_fetcher.failure() != Failure::kBudget) {
      throwReadFailed();
    }
    // calloc of a large block gives untouched zero pages: only the fetched ranges cost memory.
    m_map = static_cast<Exiv2::byte*>(std::calloc(std::max<std::uint64_t>(size, 1), 1));
    if (m_map == nullptr) throwReadFailed();
    m_fetcher.CopySparse(m_map);
    return m_map;
  }
  int munmap() override {
    unmap();
    return 0;
  }

  IoPosition tell() const override { return static_cast<IoPosition>(m_pos); }
  std::size_t size() const override { return static_cast<std::size_t>(m_fetcher.Size()); }
  bool isopen() const override { return m_open; }
  int error() const override { return m_fetcher.failure() == Failure::kNone ? 0 : 1; }
  bool eof() const override { return m_eof; }
#if EXIV2_TEST_VERSION(0, 28, 0)
  const std::string& path() const noexcept override { return m_path; }
#else
  std::string path() const override { return m_path; }
#endif
  void populateFakeData() override {}

 private:
  template <class Count>
  Exiv2::DataBuf readBuf(Count count) {
    if (!(count > 0)) return {};
    const std::uint64_t size = m_fetcher.Size();
    const std::uint64_t avail = m_pos < size ? size - m_pos : 0;
    const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), avail);
    if (n == 0 || n > kMaxZeroFill) {
      m_eof = true;
      return {};
    }
    std::vector<Exiv2::byte> bytes(static_cast<std::size_t>(n));
    const IoCount got = read(bytes.data(), static_cast<IoCount>(n));
    if (!(got > 0)) return {};
    return {bytes.data(), got};
  }

  void unmap() {
    std::free(m_map);
    m_map = nullptr;
  }

  bool endsHere(std::size_t n) {
    if (m_sizedImage == nullptr || m_sizedImage->pixelWidth() <= 0 || m_fetcher.Cached(m_pos, n)) {
      return false;
    }
    m_eof = true;
    return true;
  }

  Fetcher& m_fetcher;
  std::uint64_t m_pos = 0;
  bool m_open = false;
  bool m_eof = false;
  Exiv2::byte* m_map = nullptr;
  const Exiv2::Image* m_sizedImage = nullptr;
  std::string m_path;
};

// ---- Reading the facts out of what the library parsed -----------------------------------

std::optional<std::string> exifText(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return std::nullopt;
  return it->toString();
}

std::optional<std::string> xmpText(const Exiv2::XmpData& xmp, const char* key) {
  const auto it = xmp.findKey(Exiv2::XmpKey(key));
  if (it == xmp.end() || it->count() == 0) return std::nullopt;
  return it->toString();
}

std::optional<std::int64_t> exifInteger(const Exiv2::ExifData& exif, const char* key) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return std::nullopt;
  return integerOf(it->value(), 0);
}

// "+08:00", "-03:30", "Z".
std::optional<int> parseOffset(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  if (text == "Z") return 0;
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
  const int hours = (text[1] - '0') * 10 + (text[2] - '0');
  const int minutes = (text[4] - '0') * 10 + (text[5] - '0');
  if (hours > 18 || minutes > 59) return std::nullopt;
  const int total = hours * 60 + minutes;
  return text[0] == '-' ? -total : total;
}

// The zone after the seconds of an XMP date ("2024-05-03T10:22:11.25+08:00").
std::optional<int> xmpOffset(std::string_view text) {
  if (text.size() <= 19) return std::nullopt;
  std::size_t at = 19;
  if (text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  return parseOffset(text.substr(at));
}

struct Capture {
  std::optional<std::int64_t> taken;
  std::optional<int> offset;
};

Capture captureOf(const Exiv2::ExifData& exif, const Exiv2::XmpData& xmp) {
  // Where the picture was taken comes first; when it was written to the card or scanned
  // only when the camera gave nothing else. Each time goes with its own offset.
  struct ExifSource {
    const char* time;
    const char* offset;
  };
  static constexpr ExifSource kOriginal{"Exif.Photo.DateTimeOriginal",
                                        "Exif.Photo.OffsetTimeOriginal"};
  static constexpr ExifSource kDigitized{"Exif.Photo.DateTimeDigitized",
                                         "Exif.Photo.OffsetTimeDigitized"};
  const auto fromExif = [&](const ExifSource& source) -> std::optional<Capture> {
    const auto text = exifText(exif, source.time);
    if (!text) return std::nullopt;
    const auto taken = ParseWallTime(*text);
    if (!taken) return std::nullopt;
    const auto offset = exifText(exif, source.offset);
    return Capture{taken, offset ? parseOffset(*offset) : std::nullopt};
  };
  const auto fromXmp = [&](const char* key) -> std::optional<Capture> {
    const auto text = xmpText(xmp, key);
    if (!text) return std::nullopt;
    const auto taken = ParseWallTime(*text);
    if (!taken) return std::nullopt;
    return Capture{taken, xmpOffset(*text)};
  };
  if (auto c = fromExif(kOriginal)) return *c;
  if (auto c = fromXmp("Xmp.exif.DateTimeOriginal")) return *c;
  if (auto c = fromXmp("Xmp.photoshop.DateCreated")) return *c;
  if (auto c = fromExif(kDigitized)) return *c;
  if (auto c = fromXmp("Xmp.xmp.CreateDate")) return *c;
  return {};
}

// A maker's name as one clean line: valid UTF-8 without control characters, trimmed, and
// short, whatever bytes the file holds.
std::string cleanName(std::string_view text) {
  constexpr std::size_t kMaxName = 96;
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < kMaxName) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = platform::UTF8SequenceLength(text.substr(i));
    if (length == 0) {
      ++i;
      continue;
    }
    if (length == 1 && (c < 0x20 || c == 0x7F)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (out.size() + length <= kMaxName) {
      out.append(text.substr(i, length));
    } else {
      break;
    }
    i += length;
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

// Degrees from three rationals and their hemisphere letter; unset when either is malformed.
std::optional<double> coordinate(const Exiv2::ExifData& exif, const char* key, const char* refKey,
                                 char positive, char negative, double limit) {
  const auto it = exif.findKey(Exiv2::ExifKey(key));
  const auto ref = exifText(exif, refKey);
  if (it == exif.end() || !ref || ref->empty() || it->count() != 3) return std::nullopt;
  const char hemisphere = (*ref)[0];
  if (hemisphere != positive && hemisphere != negative) return std::nullopt;
  double degrees = 0;
  double scale = 1;
  for (ValueIndex i = 0; i < 3; ++i) {
    const Exiv2::Rational part = it->value().toRational(i);
    if (part.first < 0 || part.second <= 0) return std::nullopt;
    degrees += static_cast<double>(part.first) / part.second / scale;
    scale *= 60;
  }
  if (!std::isfinite(degrees) || degrees > limit) return std::nullopt;
  return hemisphere == negative ? -degrees : degrees;
}

// ---- HEIF's own record of the primary picture's size and rotation -------------------------

// The library's pixel sizes are int in one version and uint32_t in the other.
template <class T>
std::uint64_t positive(T value) {
  return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

void setSize(PictureFacts& facts, const Exiv2::Image& image) {
  const Exiv2::ExifData& exif = image.exifData();
  std::uint64_t width = positive(image.pixelWidth());
  std::uint64_t height = positive(image.pixelHeight());
  if (width == 0 || height == 0) {
    width = positive(exifInteger(exif, "Exif.Photo.PixelXDimension").value_or(0));
    height = positive(exifInteger(exif, "Exif.Photo.PixelYDimension").value_or(0));
  }
  // HEIF may also turn its pixels with a box of its own, which the library does not report;
  // the cameras and phones that write one repeat the turn in the EXIF orientation.
  const auto orientation = exifInteger(exif, "Exif.Image.Orientation").value_or(1);
  const bool quarterTurn = orientation >= 5 && orientation <= 8;
  if (width == 0 || height == 0 || width > std::numeric_limits<std::uint32_t>::max() ||
      height > std::numeric_limits<std::uint32_t>::max()) {
    width = height = 0;
  }
  facts.width = static_cast<std::uint32_t>(quarterTurn ? height : width);
  facts.height = static_cast<std::uint32_t>(quarterTurn ? width : height);
}

PictureFacts factsOf(const Exiv2::Image& image) {
  PictureFacts facts;
  const Exiv2::ExifData& exif = image.exifData();
  const Capture capture = captureOf(exif, image.xmpData());
  facts.taken = capture.taken;
  facts.offsetMinutes = capture.offset;
  setSize(facts, image);
  facts.make = cleanName(exifText(exif, "Exif.Image.Make").value_or(""));
  facts.model = cleanName(exifText(exif, "Exif.Image.Model").value_or(""));
  facts.latitude =
      coordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'N', 'S', 90);
  facts.longitude =
      coordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'E', 'W', 180);
  if (!facts.latitude || !facts.longitude) facts.latitude = facts.longitude = std::nullopt;
  return facts;
}

std::recursive_mutex& xmpMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void lockXmp(void* data, bool lock) {
  auto* mutex = static_cast<std::recursive_mutex*>(data);
  if (lock) {
    mutex->lock();
  } else {
    mutex->unlock();
  }
}

Result<PictureFacts> readFacts(ByteSource& source, const ReadLimits& limits) {
  if (source.Size() > kMaxPictureSize) return Error{"图片文件过大"};
  Fetcher fetcher(source, limits);
  if (!fetcher.Ensure(0, 1) && fetcher.failure() != Failure::kNone) {
    return fetcher.failureError();
  }
  ImagePtr image;
  auto* io = new RangeIo(fetcher);
  try {
    image = openImage(IoPtr(io));
  } catch (const std::exception&) {
    // Telling the formats apart only reads the first bytes: a file too short for that is
    // no picture either.
    image.reset();
  }
  if (fetcher.failure() != Failure::kNone) return fetcher.failureError();
  if (image.get() == nullptr) return Error{"不是可识别的图片格式"};

  // Metadata chunks come before the pixels; the rest of the file is pixel chunks.
  if (image->mimeType() == "image/png") io->EndOnceSized(image.get());
  std::optional<Error> stopped;
  try {
    image->readMetadata();
  } catch (const std::exception& e) {
    stopped = Error{e.what()};
  }
  // A source that failed or a deadline that passed may pass another time: no facts, so the
  // picture is read again. A budget spent or a structure broken stay so: keep what was parsed.
  if (fetcher.failure() == Failure::kSource || fetcher.failure() == Failure::kDeadline) {
    return fetcher.failureError();
  }
  if (fetcher.failure() == Failure::kBudget) stopped = fetcher.failureError();
  PictureFacts facts = factsOf(*image);
  if (stopped && (facts.width == 0 || facts.height == 0) && !facts.taken) return *stopped;
  return facts;
}

}  // namespace

void InitMetadataReader() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::enableBMFF(true);
    Exiv2::XmpParser::initialize(lockXmp, &xmpMutex());
  });
}

Result<PictureFacts> ReadPictureFacts(ByteSource& source, const ReadLimits& limits) {
  InitMetadataReader();
  try {
    return readFacts(source, limits);
  } catch (const std::exception& e) {
    return Error{e.what()};
  } catch (...) {
    return Error{"读取图片元数据失败"};
  }
}

}  // namespace kv::photos

#pragma GCC diagnostic pop
