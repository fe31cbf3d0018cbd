#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv::models {

// One catalogue record; data/list.json is an array of them.
struct FileInfo {
  std::string URL;
  std::string Name;
  std::string Key;
  std::string Type;
  std::int64_t Size = 0;
  std::string LastModified;
};

// Appends `s` as a JSON string literal: the standard escapes, <, >, & and U+2028/U+2029 as
// \u escapes, other UTF-8 as is, and each byte that is not valid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);

// The catalogue text: an array indented with two spaces, members in record order, no final
// newline; an empty list gives "[]".
std::string MarshalCatalogue(const std::vector<FileInfo>& files);

}  // namespace kv::models
