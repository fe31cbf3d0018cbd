/*
 * Formats fixed instants in several time zones and compares both text forms, the one with an
 * offset and the plain stamp. Each row switches the zone through ScopedTimeZone before formatting.
 */
#include "platform/localtime.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "support/scoped_time_zone.hpp"

namespace kv::platform {
namespace {

using kv::testing::ScopedTimeZone;

TEST(LocalTime, FormatsInTheLocalZone) {
  // Without zone data the C library quietly falls back to UTC, and the rows below would fail for a
  // misleading reason.
  ASSERT_TRUE(std::filesystem::exists("/usr/share/zoneinfo/Asia/Shanghai")) << "tzdata missing";
  constexpr std::time_t kMarch = 1740791702;  // 2025-03-01T01:15:02Z
  constexpr std::time_t kJuly = 1751646600;   // 2025-07-04T16:30:00Z
  // The rows cover summer time (New York at -05:00 and -04:00), half-hour offsets and a change of
  // date: 01:15:02Z less five hours is 20:15:02 on the day before.
  struct Case {
    const char* zone;
    std::time_t when;
    const char* rfc3339;
    const char* stamp;
  } cases[] = {
      {"UTC", kMarch, "2025-03-01T01:15:02Z", "2025-03-01 01:15:02"},
      {"Asia/Shanghai", kMarch, "2025-03-01T09:15:02+08:00", "2025-03-01 09:15:02"},
      {"Asia/Shanghai", kJuly, "2025-07-05T00:30:00+08:00", "2025-07-05 00:30:00"},
      {"America/New_York", kMarch, "2025-02-28T20:15:02-05:00", "2025-02-28 20:15:02"},
      {"America/New_York", kJuly, "2025-07-04T12:30:00-04:00", "2025-07-04 12:30:00"},
      {"Asia/Kolkata", kMarch, "2025-03-01T06:45:02+05:30", "2025-03-01 06:45:02"},
      {"America/St_Johns", kJuly, "2025-07-04T14:00:00-02:30", "2025-07-04 14:00:00"},
      {"UTC", 0, "1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.rfc3339);
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(FormatRFC3339Local(c.when), c.rfc3339);
    EXPECT_EQ(FormatLocalStamp(c.when), c.stamp);
  }
}

}  // namespace
}  // namespace kv::platform
