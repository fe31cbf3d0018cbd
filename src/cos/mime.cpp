#include "cos/mime.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/text.hpp"

namespace kv::cos {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// Types for pictures that common tables lack or name differently.
const Table& ownTable() {
  static const Table t = {{".heic", "image/heic"},
                          {".heif", "image/heif"},
                          {".webp", "image/webp"},
                          {".avif", "image/avif"},
                          {".jxl", "image/jxl"}};
  return t;
}

const Table& standardTable() {
  static const Table t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  return t;
}

// The system's list of types ("type ext ext ..." lines), read once.
const Table& systemTable() {
  static const Table t = [] {
    Table out;
    for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      std::ifstream in(path);
      if (!in) continue;
      std::string line;
      while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        while (words >> ext) out.emplace("." + ext, type);
      }
    }
    return out;
  }();
  return t;
}

std::string stripParams(std::string_view type) {
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return std::string(platform::TrimSpace(type, platform::SpaceSet::kHttp));
}

}  // namespace

std::string GetMimeType(std::string_view name) {
  std::string ext;
  if (auto dot = name.rfind('.');
      dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    ext = name.substr(dot);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (ext.empty()) return "application/octet-stream";
  for (const Table* table : {&ownTable(), &standardTable(), &systemTable()}) {
    if (auto it = table->find(ext); it != table->end()) {
      std::string type = stripParams(it->second);
      if (!type.empty()) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace kv::cos
