#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// ASCII-only case mapping: protocol names (headers, schemes) are ASCII, and locale rules
// must not apply to them.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLowered(std::string_view s);
// Inline: header look-ups make dozens of these per request, most settled by the lengths.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Decodes %XX escapes; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

// The bytes a percent-encoder leaves as they are: the unreserved ones (ASCII letters, digits
// and "-._~") and the ones in `extra`. Each use site names the set its context allows.
class KeptBytes {
 public:
  constexpr explicit KeptBytes(std::string_view extra = {}) {
    for (int c = 0; c < 256; ++c) {
      const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
      if (unreserved) m_kept[c] = true;
    }
    for (char c : extra) m_kept[static_cast<unsigned char>(c)] = true;
  }
  [[nodiscard]] constexpr bool Has(unsigned char c) const { return m_kept[c]; }

 private:
  std::array<bool, 256> m_kept{};
};

// Appends `s` with every byte outside `kept` written as %XX (upper-case hexadecimal), and a
// space as "+" where `spaceAsPlus` (form encoding).
void AppendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& kept,
                          bool spaceAsPlus = false);
std::string PercentEncoded(std::string_view s, const KeptBytes& kept, bool spaceAsPlus = false);

// Bytes as lower-case hexadecimal, two digits each.
std::string HexEncoded(std::string_view bytes);

// `s` as text of an XML or HTML document: "&", "<" and ">" as entities, and with `quotes`
// also '"' as "&#34;" and "'" as "&#39;" (safe inside attribute values).
std::string EscapeMarkup(std::string_view s, bool quotes = false);

// Which white space TrimSpace removes.
enum class SpaceSet {
  // ASCII white space and the Unicode spaces an input method may type (U+00A0, U+3000 and the
  // like), as a user at a prompt expects.
  kTyped,
  // ASCII white space only (space, tab, line feed, vertical tab, form feed, carriage return):
  // what tools print and what files end with.
  kAscii,
  // HTTP's optional white space: spaces and tabs.
  kHttp,
};

// `s` without the white space of `set` at both ends.
std::string_view TrimSpace(std::string_view s, SpaceSet set = SpaceSet::kTyped);

// True when `s` holds a control character: a byte below 0x20, DEL (0x7F), or a C1 control
// (U+0080 to U+009F) written in UTF-8.
bool HasControlChar(std::string_view s);

// Length of the well-formed UTF-8 sequence at the front of `s` (1 to 4), or 0 when the bytes
// there are none: a stray continuation byte, a cut or overlong sequence, a surrogate, or a
// code point beyond U+10FFFF. Inline: the catalogue's writer asks for every non-ASCII byte.
inline std::size_t UTF8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80;   // the range of the second byte, narrowed where the lead
  unsigned char high = 0xBF;  // alone would allow overlong forms or surrogates
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (n > s.size() || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// True when `s` is well-formed UTF-8 throughout (see UTF8SequenceLength).
bool IsValidUTF8(std::string_view s);

// True when `s` holds white space anywhere: ASCII white space or one of the Unicode spaces
// that TrimSpace removes.
bool HasSpace(std::string_view s);

// `s` with each control character (as HasControlChar finds them) and each bidirectional
// control (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C) written as an escape
// ("\n", "\t", "\r" or "\xHH" per byte), so it can be shown on a terminal as it is.
std::string EscapeControl(std::string_view s);

// A signed decimal integer: an optional "+" or "-", then one or more ASCII digits, within
// the 64-bit range; nullopt for anything else.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// A value from outside (a request's header or path) as a log line may hold it: control
// characters escaped as EscapeControl writes them, and at most `limit` bytes in all, a value
// cut short ending in "…" (never inside an escape or a UTF-8 sequence), so no client can
// forge lines or fill the log.
inline constexpr std::size_t kLogValueLimit = 200;
std::string ForLog(std::string_view value, std::size_t limit = kLogValueLimit);

}  // namespace kv::platform
