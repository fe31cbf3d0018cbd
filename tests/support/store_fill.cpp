// Writes rows into a picture store, for tests that need a daemon with pictures it knows
// without running a pass against a bucket:
//   kv-store-fill STORE_PATH [--catalogue-count N] < rows.jsonl
// Each non-empty line of standard input is one JSON object:
//   {"key": "photo/a.jpg", "etag": "e1", "size": 1234,
//    "taken": "2024-05-03T10:22:11" (or seconds since 1970 read as UTC), "offset": "+08:00"
//    (or minutes east), "width": 4000, "height": 3000, "make": "Canon", "model": "EOS R5",
//    "latitude": 31.2, "longitude": 121.5, "error": "why it could not be read"}
// Only "key" is required; a member that is absent or null stays unknown. All rows go in one
// transaction; then the catalogue count is set when asked. Exits 1 with a message on
// standard error when a line is not such an object or the store fails.
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photos/facts.hpp"
#include "photos/store.hpp"
#include "platform/result.hpp"

namespace {

using kv::Error;
using kv::Result;

// A member's value on a line: a text, a number, or null.
struct Value {
  enum class Kind { kNull, kText, kNumber } kind = Kind::kNull;
  std::string text;
  double number = 0;
};

// Reads one flat JSON object: member names to texts, numbers or null. Nested values and
// booleans are not rows' values, so they are refused.
class LineParser {
 public:
  explicit LineParser(std::string_view s) : m_s(s) {}

  Result<std::vector<std::pair<std::string, Value>>> Run() {
    std::vector<std::pair<std::string, Value>> members;
    space();
    if (!eat('{')) return fail("expected {");
    space();
    if (eat('}')) return end(std::move(members));
    for (;;) {
      space();
      auto name = string();
      if (!name) return name.error();
      space();
      if (!eat(':')) return fail("expected :");
      space();
      auto value = this->value();
      if (!value) return value.error();
      members.emplace_back(std::move(*name), std::move(*value));
      space();
      if (eat('}')) return end(std::move(members));
      if (!eat(',')) return fail("expected , or }");
    }
  }

 private:
  Result<std::vector<std::pair<std::string, Value>>> end(
      std::vector<std::pair<std::string, Value>> members) {
    space();
    if (m_pos != m_s.size()) return fail("text after the object");
    return members;
  }

  Error fail(std::string_view what) const {
    return Error{std::string(what) + " at byte " + std::to_string(m_pos)};
  }

  bool eat(char c) {
    if (m_pos < m_s.size() && m_s[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  void space() {
    while (m_pos < m_s.size() &&
           (m_s[m_pos] == ' ' || m_s[m_pos] == '\t' || m_s[m_pos] == '\r' || m_s[m_pos] == '\n'))
      ++m_pos;
  }

  Result<Value> value() {
    Value v;
    if (m_pos < m_s.size() && m_s[m_pos] == '"') {
      auto text = string();
      if (!text) return text.error();
      v.kind = Value::Kind::kText;
      v.text = std::move(*text);
      return v;
    }
    if (m_s.substr(m_pos, 4) == "null") {
      m_pos += 4;
      return v;
    }
    const char* first = m_s.data() + m_pos;
    const char* last = m_s.data() + m_s.size();
    auto [ptr, ec] = std::from_chars(first, last, v.number);
    if (ec != std::errc() || ptr == first) return fail("expected a text, a number or null");
    m_pos += static_cast<std::size_t>(ptr - first);
    v.kind = Value::Kind::kNumber;
    return v;
  }

  std::optional<unsigned> hex4() {
    if (m_pos + 4 > m_s.size()) return std::nullopt;
    unsigned out = 0;
    auto [ptr, ec] = std::from_chars(m_s.data() + m_pos, m_s.data() + m_pos + 4, out, 16);
    if (ec != std::errc() || ptr != m_s.data() + m_pos + 4) return std::nullopt;
    m_pos += 4;
    return out;
  }

  static void appendUTF8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Result<std::string> string() {
    if (!eat('"')) return fail("expected a text");
    std::string out;
    while (m_pos < m_s.size()) {
      const char c = m_s[m_pos++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_pos >= m_s.size()) break;
      const char e = m_s[m_pos++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail("bad \\u escape");
          // Keys are any bytes the bucket holds: a pair of escapes is one character.
          if (*cp >= 0xD800 && *cp <= 0xDBFF && m_s.substr(m_pos, 2) == "\\u") {
            m_pos += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("bad surrogate pair");
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUTF8(out, *cp);
          break;
        }
        default:
          out += e;
      }
    }
    return fail("unterminated text");
  }

  std::string_view m_s;
  std::size_t m_pos = 0;
};

// "+08:00" or "-03:30" as minutes east.
std::optional<int> parseOffset(std::string_view s) {
  if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return std::nullopt;
  int h = 0, m = 0;
  if (std::from_chars(s.data() + 1, s.data() + 3, h).ptr != s.data() + 3 ||
      std::from_chars(s.data() + 4, s.data() + 6, m).ptr != s.data() + 6) {
    return std::nullopt;
  }
  return (s[0] == '-' ? -1 : 1) * (h * 60 + m);
}

Result<kv::photos::StoredPicture> rowOf(std::string_view line) {
  auto members = LineParser(line).Run();
  if (!members) return members.error();
  kv::photos::StoredPicture row;
  bool hasKey = false;
  for (auto& [name, v] : *members) {
    const bool text = v.kind == Value::Kind::kText;
    const bool number = v.kind == Value::Kind::kNumber;
    if (v.kind == Value::Kind::kNull) continue;
    auto wrong = [&name = name] { return Error{"member \"" + name + "\" has the wrong type"}; };
    if (name == "key" && text) {
      row.key = std::move(v.text);
      hasKey = true;
    } else if (name == "etag" && text) {
      row.etag = std::move(v.text);
    } else if (name == "size" && number) {
      row.size = static_cast<std::int64_t>(v.number);
    } else if (name == "taken" && text) {
      row.facts.taken = kv::photos::ParseWallTime(v.text);
      if (!row.facts.taken) return Error{"taken is no date: " + v.text};
    } else if (name == "taken" && number) {
      row.facts.taken = static_cast<std::int64_t>(v.number);
    } else if (name == "offset" && text) {
      row.facts.offsetMinutes = parseOffset(v.text);
      if (!row.facts.offsetMinutes) return Error{"offset is not +HH:MM: " + v.text};
    } else if (name == "offset" && number) {
      row.facts.offsetMinutes = static_cast<int>(v.number);
    } else if (name == "width" && number) {
      row.facts.width = static_cast<std::uint32_t>(v.number);
    } else if (name == "height" && number) {
      row.facts.height = static_cast<std::uint32_t>(v.number);
    } else if (name == "make" && text) {
      row.facts.make = std::move(v.text);
    } else if (name == "model" && text) {
      row.facts.model = std::move(v.text);
    } else if (name == "latitude" && number) {
      row.facts.latitude = v.number;
    } else if (name == "longitude" && number) {
      row.facts.longitude = v.number;
    } else if (name == "error" && text) {
      row.error = std::move(v.text);
    } else {
      return wrong();
    }
  }
  if (!hasKey) return Error{"no \"key\""};
  return row;
}

int usage() {
  std::fprintf(stderr, "usage: kv-store-fill STORE_PATH [--catalogue-count N] < rows.jsonl\n");
  return 2;
}

int run(int argc, char** argv) {
  if (argc != 2 && argc != 4) return usage();
  std::optional<std::uint64_t> catalogueCount;
  if (argc == 4) {
    std::string_view flag = argv[2], n = argv[3];
    std::uint64_t value = 0;
    if (flag != "--catalogue-count" ||
        std::from_chars(n.data(), n.data() + n.size(), value).ptr != n.data() + n.size()) {
      return usage();
    }
    catalogueCount = value;
  }
  std::vector<kv::photos::StoredPicture> rows;
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto row = rowOf(line);
    if (!row) {
      std::fprintf(stderr, "line %zu: %s\n", number, row.error().message.c_str());
      return 1;
    }
    rows.push_back(std::move(*row));
  }
  auto store = kv::photos::PictureStore::Open(argv[1], kv::photos::PictureStore::Mode::kWrite);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message.c_str());
    return 1;
  }
  if (auto put = store->Put(rows); !put) {
    std::fprintf(stderr, "%s\n", put.error().message.c_str());
    return 1;
  }
  if (catalogueCount) {
    if (auto set = store->SetCatalogueCount(*catalogueCount); !set) {
      std::fprintf(stderr, "%s\n", set.error().message.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
