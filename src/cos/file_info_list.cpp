#include "cos/file_info_list.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cos/mime.hpp"
#include "cos/url.hpp"
#include "platform/clock.hpp"

namespace kv::cos {
namespace {

// Texts are packed into blocks of this size; a text too large to share one gets its own.
constexpr std::size_t kBlockSize = std::size_t{1} << 20;
constexpr std::size_t kOwnBlockAbove = kBlockSize / 8;
constexpr std::size_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

constexpr std::size_t kMaxShortLength = 0x7FFF;  // of a stored time or ETag
constexpr std::size_t kHexETagLength = 32;
constexpr char kHexDigits[] = "0123456789abcdef";
// The time texts the service writes: digits everywhere but at these separators.
constexpr std::string_view kTimeForm = "0000-00-00T00:00:00.000Z";
constexpr std::size_t kPackedTimeBytes = sizeof(std::uint64_t);
static_assert(kTimeForm.size() == 24);

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when `etag` is 32 lower-case hexadecimal digits, which pack into 16 bytes and unpack
// into the same text.
bool packable(std::string_view etag) {
  if (etag.size() != kHexETagLength) return false;
  return std::all_of(etag.begin(), etag.end(), [](char c) { return hexValue(c) >= 0; });
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when `time` has kTimeForm's shape; its 17 digits then make a number below 10^17.
bool packableTime(std::string_view time) {
  if (time.size() != kTimeForm.size()) return false;
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (kTimeForm[i] == '0' ? !isDigit(time[i]) : time[i] != kTimeForm[i]) return false;
  }
  return true;
}

std::uint64_t packTime(std::string_view time) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (kTimeForm[i] == '0') n = n * 10 + static_cast<std::uint64_t>(time[i] - '0');
  }
  return n;
}

void unpackTime(std::uint64_t n, char* out) {
  for (std::size_t i = kTimeForm.size(); i-- > 0;) {
    if (kTimeForm[i] == '0') {
      out[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    } else {
      out[i] = kTimeForm[i];
    }
  }
}

std::string_view nameOf(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

FileInfoList::FileInfoList(std::string baseURL) : m_base(std::move(baseURL)) {}
// The blocks change owner but stay where they are, so the entries' texts stay valid; the list
// moved from must not go on filling the rest of a block it no longer owns.
// NOLINTNEXTLINE(performance-noexcept-move-constructor): moving a std::deque may allocate
FileInfoList::FileInfoList(FileInfoList&& other)
    : m_base(std::move(other.m_base)),
      m_entries(std::move(other.m_entries)),
      m_blocks(std::move(other.m_blocks)),
      m_free(std::exchange(other.m_free, nullptr)),
      m_left(std::exchange(other.m_left, 0)) {
  other.m_entries.clear();
}

FileInfoList& FileInfoList::operator=(FileInfoList&& other) noexcept {
  m_base = std::move(other.m_base);
  m_entries = std::move(other.m_entries);
  m_blocks = std::move(other.m_blocks);
  m_free = std::exchange(other.m_free, nullptr);
  m_left = std::exchange(other.m_left, 0);
  other.m_entries.clear();
  other.m_blocks.clear();
  return *this;
}

FileInfoList::~FileInfoList() = default;

char* FileInfoList::allocate(std::size_t bytes) {
  if (bytes > kOwnBlockAbove) {
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    return m_blocks.back().get();
  }
  if (bytes > m_left) {
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    m_free = m_blocks.back().get();
    m_left = kBlockSize;
  }
  char* at = m_free;
  m_free += bytes;
  m_left -= bytes;
  return at;
}

Status FileInfoList::Add(std::string_view key, std::int64_t size, std::string_view lastModified,
                         std::string_view etag) {
  if (key.size() > kMaxLength || lastModified.size() > kMaxShortLength ||
      etag.size() > kMaxShortLength || m_entries.size() >= kMaxLength) {
    return Error{fmt::format(
        "目录容纳不下对象 {}: 键达到 4 GiB、时间文本或 ETag 达到 32 KiB，或对象已达 {} 个",
        key.substr(0, 256), m_entries.size())};
  }
  const bool timePacked = packableTime(lastModified);
  const bool etagPacked = packable(etag);
  const std::size_t timeBytes = timePacked ? kPackedTimeBytes : lastModified.size();
  const std::size_t etagBytes = etagPacked ? kHexETagLength / 2 : etag.size();
  char* text = allocate(key.size() + timeBytes + etagBytes);
  char* at = text;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  at += key.size();
  if (timePacked) {
    const std::uint64_t n = packTime(lastModified);
    std::memcpy(at, &n, sizeof n);
  } else if (!lastModified.empty()) {
    std::memcpy(at, lastModified.data(), lastModified.size());
  }
  at += timeBytes;
  if (etagPacked) {
    for (std::size_t i = 0; i < etagBytes; ++i) {
      at[i] = static_cast<char>(hexValue(etag[2 * i]) << 4 | hexValue(etag[2 * i + 1]));
    }
  } else if (!etag.empty()) {
    std::memcpy(at, etag.data(), etag.size());
  }
  const auto timeLength = static_cast<std::uint16_t>(timeBytes);
  const auto etagLength = static_cast<std::uint16_t>(etagBytes);
  m_entries.push_back({text, size, static_cast<std::uint32_t>(key.size()),
                       static_cast<std::uint16_t>(timePacked ? timeLength | kPacked : timeLength),
                       static_cast<std::uint16_t>(etagPacked ? etagLength | kPacked : etagLength)});
  return {};
}

std::string_view FileInfoList::lastModified(const Entry& e, char (&buf)[kTimeLength]) {
  const char* stored = e.text + e.keyLength;
  if ((e.lastModifiedLength & kPacked) == 0) return {stored, e.lastModifiedLength};
  std::uint64_t n = 0;
  std::memcpy(&n, stored, sizeof n);
  unpackTime(n, buf);
  return {buf, kTimeForm.size()};
}

void FileInfoList::Sort() {
  // Each time is parsed once into a small item; the items are sorted and the entries then
  // moved into place along the permutation's cycles. Items start in listing order, so equal
  // times come out the same way for the same listing.
  struct Item {
    std::int64_t seconds;
    std::int32_t nanos;  // negative: the time text does not parse
    std::uint32_t index;
  };
  std::vector<Item> items;
  items.reserve(m_entries.size());
  char buf[kTimeLength];
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    auto time = platform::ParseRFC3339(lastModified(m_entries[i], buf));
    items.push_back(
        {time ? time->seconds : 0, time ? time->nanos : -1, static_cast<std::uint32_t>(i)});
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    const bool aParsed = a.nanos >= 0;
    const bool bParsed = b.nanos >= 0;
    if (aParsed && bParsed) {
      return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanos > b.nanos;
    }
    if (aParsed) return true;
    if (bParsed) return false;
    return nameOf(key(m_entries[a.index])) < nameOf(key(m_entries[b.index]));
  });
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (items[start].index == start) continue;
    const Entry held = m_entries[start];
    std::size_t at = start;
    while (items[at].index != start) {
      std::size_t from = items[at].index;
      m_entries[at] = m_entries[from];
      items[at].index = static_cast<std::uint32_t>(at);
      at = from;
    }
    m_entries[at] = held;
    items[at].index = static_cast<std::uint32_t>(at);
  }
}

void FileInfoList::Read(std::size_t i, models::FileInfo& out) const {
  const Entry& e = m_entries[i];
  const std::string_view k = key(e);
  out.Key.assign(k);
  out.Name.assign(nameOf(k));
  out.Type = GetMimeType(out.Name);
  out.URL.assign(m_base);
  AppendEncodedKey(out.URL, k);
  out.Size = e.size;
  char buf[kTimeLength];
  out.LastModified.assign(lastModified(e, buf));
}

std::string FileInfoList::Type(std::size_t i) const {
  return GetMimeType(nameOf(key(m_entries[i])));
}

void FileInfoList::ReadETag(std::size_t i, std::string& out) const {
  const Entry& e = m_entries[i];
  const std::size_t timeBytes =
      (e.lastModifiedLength & kPacked) != 0 ? kPackedTimeBytes : e.lastModifiedLength;
  const char* stored = e.text + e.keyLength + timeBytes;
  const std::uint16_t length = e.etagLength & ~kPacked;
  if ((e.etagLength & kPacked) == 0) {
    out.assign(stored, length);
    return;
  }
  out.resize(std::size_t{length} * 2);
  for (std::uint16_t b = 0; b < length; ++b) {
    const auto byte = static_cast<unsigned char>(stored[b]);
    out[std::size_t{2} * b] = kHexDigits[byte >> 4];
    out[std::size_t{2} * b + 1] = kHexDigits[byte & 0xF];
  }
}

std::string FileInfoList::ETag(std::size_t i) const {
  std::string out;
  ReadETag(i, out);
  return out;
}

models::FileInfo FileInfoList::operator[](std::size_t i) const {
  models::FileInfo out;
  Read(i, out);
  return out;
}

}  // namespace kv::cos
