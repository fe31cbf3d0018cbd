#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kv::platform {

// The unset (zero) instant in RFC 3339 form.
inline constexpr std::string_view kUnsetTimeRFC3339 = "0001-01-01T00:00:00Z";

// `when` in the local zone as RFC 3339 at whole seconds: "2025-03-01T09:15:02+08:00",
// with "Z" for a zero offset.
std::string FormatRFC3339Local(std::time_t when);

// `when` in the local zone as "2025-03-01 09:15:02".
std::string FormatLocalStamp(std::time_t when);

}  // namespace kv::platform
