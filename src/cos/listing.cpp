#include "cos/listing.hpp"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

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
      } else if (std::strcmp(name, "ETag") == 0) {
        std::string_view etag = field.child_value();
        // The service writes the ETag quoted, as in an HTTP header; the quotes are no part of
        // the version it names.
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
          etag = etag.substr(1, etag.size() - 2);
        }
        e.etag = etag;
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

}  // namespace kv::cos
