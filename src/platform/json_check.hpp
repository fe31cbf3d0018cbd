#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace kv::platform {

// True when `text` is exactly one well-formed JSON value (RFC 8259), with optional white
// space around it. A syntax check only: it builds nothing and needs no memory beyond a
// small nesting stack, however large the text. Nesting deeper than kMaxJSONDepth levels is
// refused.
bool IsValidJSON(std::string_view text);

inline constexpr std::size_t kMaxJSONDepth = 10000;

// The text of a JSON string's contents as a scan passed them (between the quotes), escapes
// decoded; a lone surrogate becomes U+FFFD.
std::string DecodeJSONString(std::string_view raw);

// What ScanJSON reports while it checks a text; `depth` counts the containers around the
// thing reported. Positions are byte offsets into the text. A scan that fails may have
// reported part of the text already.
struct JSONEvents {
  // A container's opening bracket ('[' or '{') at `at`.
  void Open(char /*bracket*/, std::size_t /*depth*/, std::size_t /*at*/) {}
  // The container opened with `bracket` ends just before `end`.
  void Close(char /*bracket*/, std::size_t /*depth*/, std::size_t /*end*/) {}
  // A member's name: the text between its quotes, and whether that holds escapes.
  void Name(std::string_view /*raw*/, bool /*escaped*/, std::size_t /*depth*/) {}
  // A string value, as Name gives a name.
  void String(std::string_view /*raw*/, bool /*escaped*/, std::size_t /*depth*/) {}
  // A number, true, false or null, as written.
  void Scalar(std::string_view /*raw*/, std::size_t /*depth*/) {}
};

namespace json_detail {

// True when one of the eight bytes of `w` is below 0x20, a quote or a backslash: the bytes
// that end or interrupt plain string contents.
inline bool hasSpecialByte(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
  return (below | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) != 0;
}

inline bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Events>
class Scanner {
 public:
  Scanner(std::string_view s, Events& events) : m_s(s), m_events(events) {}

  bool Run() {
    skipSpace();
    if (!value()) return false;
    // After every value, close the containers it completed and find where the next one goes.
    for (;;) {
      skipSpace();
      if (m_stack.empty()) return m_pos == m_s.size();
      const char open = m_stack.back();
      if (m_pos >= m_s.size()) return false;
      const char c = m_s[m_pos];
      if (c == (open == '{' ? '}' : ']')) {
        ++m_pos;
        m_stack.pop_back();
        m_events.Close(open, m_stack.size(), m_pos);
        continue;
      }
      if (c != ',') return false;
      ++m_pos;
      skipSpace();
      if (open == '{' && !member()) return false;
      if (!value()) return false;
    }
  }

 private:
  // One value; a container is opened and its first element (if any) read.
  bool value() {
    for (;;) {
      if (m_pos >= m_s.size()) return false;
      const char c = m_s[m_pos];
      if (c == '{' || c == '[') {
        if (m_stack.size() >= kMaxJSONDepth) return false;
        m_events.Open(c, m_stack.size(), m_pos);
        ++m_pos;
        skipSpace();
        if (m_pos < m_s.size() && m_s[m_pos] == (c == '{' ? '}' : ']')) {
          ++m_pos;
          m_events.Close(c, m_stack.size(), m_pos);
          return true;
        }
        m_stack.push_back(c);
        if (c == '{' && !member()) return false;
        continue;  // the container's first value
      }
      if (c == '"') {
        const std::size_t start = m_pos + 1;
        bool escaped = false;
        if (!string(escaped)) return false;
        m_events.String(m_s.substr(start, m_pos - 1 - start), escaped, m_stack.size());
        return true;
      }
      const std::size_t start = m_pos;
      bool ok = false;
      if (c == '-' || (c >= '0' && c <= '9')) {
        ok = number();
      } else if (c == 't') {
        ok = literal("true");
      } else if (c == 'f') {
        ok = literal("false");
      } else if (c == 'n') {
        ok = literal("null");
      }
      if (ok) m_events.Scalar(m_s.substr(start, m_pos - start), m_stack.size());
      return ok;
    }
  }

  // A member's name and colon, leaving the position at its value.
  bool member() {
    if (m_pos >= m_s.size() || m_s[m_pos] != '"') return false;
    const std::size_t start = m_pos + 1;
    bool escaped = false;
    if (!string(escaped)) return false;
    m_events.Name(m_s.substr(start, m_pos - 1 - start), escaped, m_stack.size());
    skipSpace();
    if (m_pos >= m_s.size() || m_s[m_pos] != ':') return false;
    ++m_pos;
    skipSpace();
    return true;
  }

  bool string(bool& escaped) {
    ++m_pos;  // the opening quote
    const std::size_t n = m_s.size();
    const char* s = m_s.data();
    // Most of a text is plain string bytes: pass eight at a time while none of them is a
    // quote, a backslash or a control character.
    while (m_pos + 8 <= n) {
      std::uint64_t w = 0;
      std::memcpy(&w, s + m_pos, 8);
      if (hasSpecialByte(w)) break;
      m_pos += 8;
    }
    while (m_pos < n) {
      const auto c = static_cast<unsigned char>(s[m_pos++]);
      if (c == '"') return true;
      if (c >= 0x20 && c != '\\') continue;
      if (c < 0x20) return false;
      escaped = true;
      if (m_pos >= n) return false;
      const char e = s[m_pos++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++m_pos) {
          if (m_pos >= n || !isHex(s[m_pos])) return false;
        }
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool number() {
    if (m_s[m_pos] == '-') ++m_pos;
    if (m_pos >= m_s.size()) return false;
    if (m_s[m_pos] == '0') {
      ++m_pos;
    } else if (!digits()) {
      return false;
    }
    if (m_pos < m_s.size() && m_s[m_pos] == '.') {
      ++m_pos;
      if (!digits()) return false;
    }
    if (m_pos < m_s.size() && (m_s[m_pos] == 'e' || m_s[m_pos] == 'E')) {
      ++m_pos;
      if (m_pos < m_s.size() && (m_s[m_pos] == '+' || m_s[m_pos] == '-')) ++m_pos;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const std::size_t start = m_pos;
    while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') ++m_pos;
    return m_pos > start;
  }

  bool literal(std::string_view word) {
    if (m_s.substr(m_pos, word.size()) != word) return false;
    m_pos += word.size();
    return true;
  }

  void skipSpace() {
    const std::size_t n = m_s.size();
    const char* s = m_s.data();
    while (m_pos < n) {
      const char c = s[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++m_pos;
    }
  }

  std::string_view m_s;
  Events& m_events;
  std::size_t m_pos = 0;
  std::vector<char> m_stack;
};

}  // namespace json_detail

// Checks `text` as IsValidJSON does, telling `events` (shaped like JSONEvents) what it
// passes in the order of the text, so a reader can pick out what it needs in the same pass.
template <class Events>
bool ScanJSON(std::string_view text, Events& events) {
  return json_detail::Scanner<Events>(text, events).Run();
}

}  // namespace kv::platform
