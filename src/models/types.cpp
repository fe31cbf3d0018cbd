#include "models/types.hpp"

#include <array>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace kv::models {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// What each byte needs in a JSON string: 0 plain, 1 a short escape or \u00XX, 2 the start of
// a multi-byte sequence that must be checked.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t plainStart = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + plainStart, end - plainStart); };
  while (i < n) {
    unsigned char c = data[i];
    unsigned char cls = kByteClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t len = platform::UTF8SequenceLength(s.substr(i));
      if (len == 0) {
        flush(i);
        out += "\\ufffd";
        plainStart = ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
      if (len == 3 && c == 0xE2 && data[i + 1] == 0x80 && (data[i + 2] & 0xFE) == 0xA8) {
        flush(i);
        out += data[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        plainStart = i += 3;
        continue;
      }
      i += len;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    plainStart = ++i;
  }
  flush(i);
  out += '"';
}

namespace {

// One record from its opening brace to its closing one; the separators between records
// belong to the array.
void appendRecord(std::string& out, const FileInfo& f) {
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
  out += "\n  }";
}

constexpr std::string_view kOpen = "[\n";
constexpr std::string_view kSeparator = ",\n";
constexpr std::string_view kClose = "\n]";
constexpr std::string_view kEmpty = "[]";

// Records gather in memory up to this much text before it goes to the file.
constexpr std::size_t kChunk = std::size_t{256} << 10;

}  // namespace

std::string MarshalCatalogue(const std::vector<FileInfo>& files) {
  if (files.empty()) return std::string(kEmpty);
  std::string out(kOpen);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += kSeparator;
    appendRecord(out, files[i]);
  }
  out += kClose;
  return out;
}

CatalogueWriter::CatalogueWriter(platform::AtomicFile& file) : m_file(file) {
  m_chunk.reserve(kChunk + 4096);
}

Status CatalogueWriter::Add(const FileInfo& record) {
  m_chunk += m_any ? kSeparator : kOpen;
  m_any = true;
  appendRecord(m_chunk, record);
  if (m_chunk.size() >= kChunk) {
    KV_TRY(m_file.Write(m_chunk));
    m_chunk.clear();
  }
  return {};
}

Status CatalogueWriter::Finish() {
  m_chunk += m_any ? kClose : kEmpty;
  Status written = m_file.Write(m_chunk);
  m_chunk.clear();
  m_chunk.shrink_to_fit();
  return written;
}

}  // namespace kv::models
