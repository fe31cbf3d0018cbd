#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kv::models {

// Where every process keeps and finds the catalogue, relative to its working directory.
inline constexpr const char* kCatalogueDir = "data";
inline constexpr const char* kCataloguePath = "data/list.json";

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

// Writes the same text as MarshalCatalogue to a file one record at a time, so neither the
// records nor the text need to be held in memory as a whole. Errors are the file's.
class CatalogueWriter {
 public:
  explicit CatalogueWriter(platform::AtomicFile& file);
  CatalogueWriter(const CatalogueWriter&) = delete;
  CatalogueWriter& operator=(const CatalogueWriter&) = delete;

  // Appends the next record.
  Status Add(const FileInfo& record);
  // Closes the array; the text is then complete in the file, which the caller commits.
  Status Finish();

 private:
  platform::AtomicFile& m_file;
  std::string m_chunk;
  bool m_any = false;
};

}  // namespace kv::models
