#include "platform/text.hpp"

#include <algorithm>
#include <climits>

namespace kv::platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string AsciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The text between escapes goes over in one piece: most paths have no escape at all.
  for (std::size_t i = 0;;) {
    const std::size_t at = s.find('%', i);
    out.append(s.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i));
    if (at == std::string_view::npos) return out;
    if (at + 2 >= s.size() || hexValue(s[at + 1]) < 0 || hexValue(s[at + 2]) < 0) {
      return std::nullopt;
    }
    out += static_cast<char>(hexValue(s[at + 1]) * 16 + hexValue(s[at + 2]));
    i = at + 3;
  }
}

void AppendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& kept,
                          bool spaceAsPlus) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept.Has(c)) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
}

std::string PercentEncoded(std::string_view s, const KeptBytes& kept, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  AppendPercentEncoded(out, s, kept, spaceAsPlus);
  return out;
}

std::string HexEncoded(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

namespace {

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The non-ASCII white space a user may type (a Chinese input method gives U+3000 for a space), as
// UTF-8: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isWideSpace(std::string_view u) {
  static constexpr std::string_view kSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                 "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                 "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                 "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view sp : kSpaces) {
    if (u == sp) return true;
  }
  return false;
}

// Length of the white space character at the front (or back) of `s`, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.front())) return 1;
  for (size_t n : {2u, 3u}) {
    if (s.size() >= n && isWideSpace(s.substr(0, n))) return n;
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (size_t n : {2u, 3u}) {
    if (s.size() >= n && isWideSpace(s.substr(s.size() - n))) return n;
  }
  return 0;
}

}  // namespace

std::string EscapeMarkup(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quotes ? "&#34;" : "\"";
        break;
      case '\'':
        out += quotes ? "&#39;" : "'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s, SpaceSet set) {
  if (set == SpaceSet::kTyped) {
    while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
  }
  // Byte tests only: header parsing trims on every request.
  auto space = [set](char c) {
    if (c == ' ' || c == '\t') return true;
    return set == SpaceSet::kAscii && (c == '\n' || c == '\v' || c == '\f' || c == '\r');
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Length of the control character at the front of `s`, or 0.
std::size_t leadingControl(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto next = static_cast<unsigned char>(s[1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool HasControlChar(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (leadingControl(s.substr(i)) != 0) return true;
  }
  return false;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = UTF8SequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasSpace(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (leadingSpace(s.substr(i)) != 0) return true;
  }
  return false;
}

namespace {

// Length of the bidirectional control at the front of `s` (U+202A to U+202E, U+2066 to
// U+2069, U+200E, U+200F, U+061C in UTF-8), or 0: shown as they are, they reorder the rest
// of a line on a terminal, so a name could make a log line read as something else.
std::size_t leadingBidi(std::string_view s) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && at(0) == 0xD8 && at(1) == 0x9C) return 2;
  if (s.size() < 3 || at(0) != 0xE2) return 0;
  if (at(1) == 0x80 && ((at(2) >= 0xAA && at(2) <= 0xAE) || at(2) == 0x8E || at(2) == 0x8F)) {
    return 3;
  }
  if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
  return 0;
}

// Length of the character at the front of `s`: a whole UTF-8 sequence when one starts there,
// else the single byte, so a cut between characters never splits one.
std::size_t leadingCharacter(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  if (n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Appends `s` to `out` with each control character escaped, one whole character or escape at
// a time while `out` stays within `budget` bytes; gives how many bytes of `s` went in.
std::size_t appendEscaped(std::string& out, std::string_view s, std::size_t budget) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t control = leadingControl(s.substr(i));
    if (control == 0) control = leadingBidi(s.substr(i));
    if (control == 0) {
      const std::size_t n = leadingCharacter(s.substr(i));
      if (out.size() + n > budget) break;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char c = s[i];
    const bool named = control == 1 && (c == '\n' || c == '\t' || c == '\r');
    if (out.size() + (named ? 2 : 4 * control) > budget) break;
    if (named) {
      out += '\\';
      out += c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
    } else {
      for (std::size_t k = 0; k < control; ++k) {
        const auto byte = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    i += control;
  }
  return i;
}

}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, std::string::npos);
  return out;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one more value than the positive.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string ForLog(std::string_view value, std::size_t limit) {
  static constexpr std::string_view kCut = "…";
  std::string out;
  out.reserve(std::min(value.size(), limit));
  if (appendEscaped(out, value, limit) == value.size()) return out;
  // Cut short: again, leaving room for the mark that says so.
  if (limit < kCut.size()) return {};
  out.clear();
  appendEscaped(out, value, limit - kCut.size());
  out += kCut;
  return out;
}

}  // namespace kv::platform
