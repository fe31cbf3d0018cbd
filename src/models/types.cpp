#include "models/types.hpp"

#include <fmt/format.h>

namespace kv::models {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;   // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80) {
      return 0;
    }
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;   // beyond U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t plainStart = 0;
  auto flush = [&](size_t end) { out.append(s.data() + plainStart, end - plainStart); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        flush(i);
        out += "\\ufffd";
        plainStart = ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        plainStart = i += 3;
        continue;
      }
      i += len;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    if (esc != nullptr) {
      flush(i);
      out += esc;
      plainStart = ++i;
    } else if (c < 0x20) {
      flush(i);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      plainStart = ++i;
    } else {
      ++i;
    }
  }
  flush(i);
  out += '"';
}

std::string MarshalCatalogue(const std::vector<FileInfo>& files) {
  if (files.empty()) return "[]";
  std::string out;
  size_t estimate = 2;
  for (const auto& f : files) {
    estimate += 120 + f.URL.size() + f.Name.size() + f.Key.size() + f.Type.size() +
                f.LastModified.size();
  }
  out.reserve(estimate);
  out += "[\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const FileInfo& f = files[i];
    out += "  {\n    \"url\": ";
    AppendJSONString(out, f.URL);
    out += ",\n    \"name\": ";
    AppendJSONString(out, f.Name);
    out += ",\n    \"key\": ";
    AppendJSONString(out, f.Key);
    out += ",\n    \"type\": ";
    AppendJSONString(out, f.Type);
    out += ",\n    \"size\": ";
    fmt::format_to(std::back_inserter(out), "{}", f.Size);
    out += ",\n    \"lastModified\": ";
    AppendJSONString(out, f.LastModified);
    out += i + 1 < files.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

}  // namespace kv::models
