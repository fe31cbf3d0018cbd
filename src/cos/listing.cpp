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
constexpr unsigned kParseFlags =
    pugi::parse_minimal | pugi::parse_escapes | pugi::parse_cdata | pugi::parse_ws_pcdata_single;

}  // namespace

Result<ListPage> ParseListPage(std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (!parsed) {
    return Error{
        fmt::format("无法解析列表响应 XML: {} (位置 {})", parsed.description(), parsed.offset)};
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return Error{"列表响应中缺少 ListBucketResult 元素"};

  ListPage page;
  page.contents.reserve(1000);
  page.truncated = std::strcmp(root.child_value("IsTruncated"), "true") == 0;
  page.nextMarker = root.child_value("NextMarker");
  for (pugi::xml_node c = root.child("Contents"); c; c = c.next_sibling("Contents")) {
    ListEntry e;
    const char* size = "";
    // One pass over the entry's children instead of a name search per field.
    for (pugi::xml_node field = c.first_child(); field; field = field.next_sibling()) {
      const char* name = field.name();
      if (std::strcmp(name, "Key") == 0) {
        e.key = field.child_value();
      } else if (std::strcmp(name, "Size") == 0) {
        size = field.child_value();
      } else if (std::strcmp(name, "LastModified") == 0) {
        e.lastModified = field.child_value();
      }
    }
    const char* end = size + std::strlen(size);
    auto [ptr, ec] = std::from_chars(size, end, e.size);
    if (ec != std::errc() || ptr != end || size == end) {
      return Error{fmt::format("对象 {} 的大小无效: '{}'", e.key, size)};
    }
    page.contents.push_back(std::move(e));
  }
  return page;
}

void SortFileInfos(std::vector<models::FileInfo>& files) {
  // Parse every time once, sort small (time, index) items, then move the records into place
  // by following the permutation's cycles: no second copy of the catalogue is needed.
  struct Item {
    std::optional<platform::Instant> time;
    std::size_t index;
  };
  std::vector<Item> items;
  items.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    items.push_back({platform::ParseRFC3339(files[i].LastModified), i});
  }
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.time && b.time) return *a.time > *b.time;
    if (a.time) return true;
    if (b.time) return false;
    return files[a.index].Name < files[b.index].Name;
  });
  std::vector<std::size_t> source(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) source[i] = items[i].index;
  items.clear();
  items.shrink_to_fit();
  for (std::size_t start = 0; start < source.size(); ++start) {
    if (source[start] == start) continue;
    models::FileInfo held = std::move(files[start]);
    std::size_t at = start;
    while (source[at] != start) {
      std::size_t from = source[at];
      files[at] = std::move(files[from]);
      source[at] = at;
      at = from;
    }
    files[at] = std::move(held);
    source[at] = at;
  }
}

}  // namespace kv::cos
