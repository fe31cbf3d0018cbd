#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// An instant as seconds since the Unix epoch plus nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  auto operator<=>(const Instant&) const =
      default;  // NOLINT(modernize-use-nullptr): no pointer here
};

// Parses an RFC 3339 timestamp ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.123+08:00").
// nullopt when the text is not one.
std::optional<Instant> ParseRFC3339(std::string_view text);

// An HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), in English whatever the locale.
std::string FormatHTTPDate(std::time_t when);

// Milliseconds of a monotonic clock.
std::int64_t MonotonicMillis();

}  // namespace kv::platform
