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

Status FileInfoList::Add(std::string_view key, std::int64_t size, std::string_view lastModified) {
  if (key.size() > kMaxLength || lastModified.size() > kMaxLength ||
      m_entries.size() >= kMaxLength) {
    return Error{fmt::format("目录容纳不下对象 {}: 键或时间文本达到 4 GiB，或对象已达 {} 个",
                             key.substr(0, 256), m_entries.size())};
  }
  char* text = allocate(key.size() + lastModified.size());
  if (!key.empty()) std::memcpy(text, key.data(), key.size());
  if (!lastModified.empty())
    std::memcpy(text + key.size(), lastModified.data(), lastModified.size());
  m_entries.push_back({text, size, static_cast<std::uint32_t>(key.size()),
                       static_cast<std::uint32_t>(lastModified.size())});
  return {};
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
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    auto time = platform::ParseRFC3339(lastModified(m_entries[i]));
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
  out.LastModified.assign(lastModified(e));
}

models::FileInfo FileInfoList::operator[](std::size_t i) const {
  models::FileInfo out;
  Read(i, out);
  return out;
}

}  // namespace kv::cos
