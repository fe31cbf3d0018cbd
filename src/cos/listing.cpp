#include "cos/listing.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/clock.hpp"

namespace kv::cos {
namespace {

// Keys are taken byte for byte: keep a key made only of blanks, and leave line ends alone.
constexpr unsigned kParseFlags = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_eol;

}  // namespace

Result<ListPage> ParseListPage(std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (!parsed) {
    return Error{fmt::format("无法解析列表响应 XML: {} (位置 {})", parsed.description(),
                             parsed.offset)};
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return Error{"列表响应中缺少 ListBucketResult 元素"};

  ListPage page;
  page.truncated = std::strcmp(root.child_value("IsTruncated"), "true") == 0;
  page.nextMarker = root.child_value("NextMarker");
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    ListEntry e;
    e.key = c.child_value("Key");
    const char* size = c.child_value("Size");
    const char* end = size + std::strlen(size);
    auto [ptr, ec] = std::from_chars(size, end, e.size);
    if (ec != std::errc() || ptr != end) {
      return Error{fmt::format("对象 {} 的大小无效: '{}'", e.key, size)};
    }
    e.lastModified = c.child_value("LastModified");
    page.contents.push_back(std::move(e));
  }
  return page;
}

void SortFileInfos(std::vector<models::FileInfo>& files) {
  struct Item {
    std::optional<platform::Instant> time;
    size_t index;
  };
  std::vector<Item> items;
  items.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    items.push_back({platform::ParseRFC3339(files[i].LastModified), i});
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.time && b.time) return *a.time > *b.time;
    if (a.time) return true;
    if (b.time) return false;
    return files[a.index].Name < files[b.index].Name;
  });
  std::vector<models::FileInfo> sorted;
  sorted.reserve(files.size());
  for (const Item& it : items) sorted.push_back(std::move(files[it.index]));
  files = std::move(sorted);
}

}  // namespace kv::cos
