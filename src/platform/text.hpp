#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// ASCII-only case mapping: protocol names (headers, schemes) are ASCII, and locale rules
// must not apply to them.
char AsciiLower(char c);
std::string AsciiLowered(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);

// Decodes %XX escapes; nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace kv::platform
