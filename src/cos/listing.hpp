#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kv::cos {

struct ListEntry {
  std::string key;
  std::int64_t size = 0;
  std::string lastModified;
  std::string etag;  // the ETag without its surrounding quotes
};

// One page of a bucket listing.
struct ListPage {
  std::vector<ListEntry> contents;
  bool truncated = false;
  std::string nextMarker;
};

// Parses a ListBucketResult document. `body` is consumed (parsed in place).
Result<ListPage> ParseListPage(std::string& body);

}  // namespace kv::cos
