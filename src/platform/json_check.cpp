#include "platform/json_check.hpp"

#include <cstddef>
#include <vector>

namespace kv::platform {
namespace {

constexpr std::size_t kMaxDepth = 10000;

class Checker {
 public:
  explicit Checker(std::string_view s) : m_s(s) {}

  bool Run() {
    skipSpace();
    if (!value()) return false;
    // After every value, close the containers it completed and find where the next one goes.
    for (;;) {
      skipSpace();
      if (m_stack.empty()) return m_pos == m_s.size();
      char open = m_stack.back();
      if (m_pos >= m_s.size()) return false;
      char c = m_s[m_pos];
      if (c == (open == '{' ? '}' : ']')) {
        ++m_pos;
        m_stack.pop_back();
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
      char c = m_s[m_pos];
      if (c == '{' || c == '[') {
        if (m_stack.size() >= kMaxDepth) return false;
        ++m_pos;
        skipSpace();
        if (m_pos < m_s.size() && m_s[m_pos] == (c == '{' ? '}' : ']')) {
          ++m_pos;
          return true;
        }
        m_stack.push_back(c);
        if (c == '{' && !member()) return false;
        continue;  // the container's first value
      }
      if (c == '"') return string();
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      if (c == 't') return literal("true");
      if (c == 'f') return literal("false");
      if (c == 'n') return literal("null");
      return false;
    }
  }

  // A member's name and colon, leaving the position at its value.
  bool member() {
    if (m_pos >= m_s.size() || m_s[m_pos] != '"' || !string()) return false;
    skipSpace();
    if (m_pos >= m_s.size() || m_s[m_pos] != ':') return false;
    ++m_pos;
    skipSpace();
    return true;
  }

  bool string() {
    ++m_pos;  // the opening quote
    const std::size_t n = m_s.size();
    while (m_pos < n) {
      auto c = static_cast<unsigned char>(m_s[m_pos++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (m_pos >= n) return false;
      char e = m_s[m_pos++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i, ++m_pos) {
          if (m_pos >= n || !isHex(m_s[m_pos])) return false;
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
    std::size_t start = m_pos;
    while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') ++m_pos;
    return m_pos > start;
  }

  bool literal(std::string_view word) {
    if (m_s.substr(m_pos, word.size()) != word) return false;
    m_pos += word.size();
    return true;
  }

  void skipSpace() {
    while (m_pos < m_s.size()) {
      char c = m_s[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++m_pos;
    }
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::string_view m_s;
  std::size_t m_pos = 0;
  std::vector<char> m_stack;
};

}  // namespace

bool IsValidJSON(std::string_view text) { return Checker(text).Run(); }

}  // namespace kv::platform
