#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/log.hpp"

namespace kv::platform {
namespace {

// 2024-05-01T12:00:00Z
constexpr std::int64_t kMay1Noon = 1714564800;

struct ParseCase {
  const char* text;
  std::optional<Instant> want;
};

TEST(ParseRFC3339Test, Table) {
  const ParseCase cases[] = {
      // UTC and offsets
      {"2024-05-01T12:00:00Z", Instant{kMay1Noon, 0}},
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"1969-12-31T23:59:59Z", Instant{-1, 0}},
      {"2024-05-01T20:00:00+08:00", Instant{kMay1Noon, 0}},
      {"2024-05-01T07:30:00-04:30", Instant{kMay1Noon, 0}},
      {"2024-05-01T12:00:00+00:00", Instant{kMay1Noon, 0}},
      {"2024-05-01T12:00:00-00:00", Instant{kMay1Noon, 0}},
      {"2024-05-02T11:59:00+23:59", Instant{kMay1Noon, 0}},
      // fractions
      {"2024-05-01T12:00:00.000Z", Instant{kMay1Noon, 0}},
      {"2024-05-01T12:00:00.5Z", Instant{kMay1Noon, 500000000}},
      {"2024-05-01T12:00:00.123Z", Instant{kMay1Noon, 123000000}},
      {"2024-05-01T12:00:00.123456789Z", Instant{kMay1Noon, 123456789}},
      {"2024-05-01T12:00:00.1234567891234Z", Instant{kMay1Noon, 123456789}},
      {"2024-05-01T20:00:00.250+08:00", Instant{kMay1Noon, 250000000}},
      {"2020-12-08T12:05:00.000Z", Instant{1607429100, 0}},
      // calendar
      {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"2000-02-29T00:00:00Z", Instant{951782400, 0}},
      {"2023-12-31T23:59:59Z", Instant{1704067199, 0}},
      // invalid dates and times
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-13-10T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:60Z", std::nullopt},
      // syntax
      {"2024-05-01T12:00:00", std::nullopt},    // missing zone
      {"2024-05-01t12:00:00Z", std::nullopt},   // lower-case t
      {"2024-05-01T12:00:00z", std::nullopt},   // lower-case z
      {"2024-05-01 12:00:00Z", std::nullopt},   // space for T
      {"2024-05-01T12:00:00.Z", std::nullopt},  // dot without digits
      {"2024-05-01T12:00:00ZZ", std::nullopt},  // trailing text
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {" 2024-05-01T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:00+0800", std::nullopt},  // offset without colon
      {"2024-05-01T12:00:00+08", std::nullopt},
      {"2024-05-01T12:00:00+08:0", std::nullopt},
      {"2024-05-01T12:00:00+24:00", std::nullopt},
      {"2024-05-01T12:00:00+08:60", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"2024-05-01T1:00:00Z", std::nullopt},
      {"24-05-01T12:00:00Z", std::nullopt},
      {"2024/05/01T12:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"not a time", std::nullopt},
      {"Wed, 01 May 2024 12:00:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->seconds, c.want->seconds);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
}

TEST(ParseRFC3339Test, InstantsCompareAcrossOffsetsAndFractions) {
  auto a = ParseRFC3339("2024-05-01T12:00:00.999Z");
  auto b = ParseRFC3339("2024-05-01T20:00:01+08:00");
  auto c = ParseRFC3339("2024-05-01T12:00:00.1Z");
  ASSERT_TRUE(a && b && c);
  EXPECT_LT(*a, *b);
  EXPECT_LT(*c, *a);
  EXPECT_EQ(*ParseRFC3339("2024-05-01T12:00:00Z"), *ParseRFC3339("2024-05-01T14:00:00+02:00"));
}

TEST(MonotonicMillisTest, NeverGoesBack) {
  auto a = MonotonicMillis();
  auto b = MonotonicMillis();
  EXPECT_LE(a, b);
}

// The log line's time is local time; the tests pin the zone.
class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    m_hadTz = tz != nullptr;
    if (m_hadTz) m_oldTz = tz;
  }
  void TearDown() override {
    if (m_hadTz) {
      ::setenv("TZ", m_oldTz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  bool m_hadTz = false;
  std::string m_oldTz;
};

TEST_F(LogLineTest, FormatUTC) {
  setZone("UTC0");
  EXPECT_EQ(FormatLogLine("开始生成图片列表", kMay1Noon), "2024/05/01 12:00:00 开始生成图片列表\n");
  EXPECT_EQ(FormatLogLine("x", 0), "1970/01/01 00:00:00 x\n");
  EXPECT_EQ(FormatLogLine("x", 1704067199), "2023/12/31 23:59:59 x\n");
}

TEST_F(LogLineTest, FormatLocalZone) {
  setZone("CST-8");
  EXPECT_EQ(FormatLogLine("成功生成 3 条文件信息", kMay1Noon),
            "2024/05/01 20:00:00 成功生成 3 条文件信息\n");
  EXPECT_EQ(FormatLogLine("a", 1704067199), "2024/01/01 07:59:59 a\n");
}

TEST_F(LogLineTest, OneNewlineOnly) {
  setZone("UTC0");
  EXPECT_EQ(FormatLogLine("ends with newline\n", kMay1Noon),
            "2024/05/01 12:00:00 ends with newline\n");
  EXPECT_EQ(FormatLogLine("", kMay1Noon), "2024/05/01 12:00:00 \n");
}

TEST_F(LogLineTest, ControlAndBidiCharactersAreEscaped) {
  // A file name is a stranger's text: it may neither start a line of its own nor turn the
  // rest of the line around on a terminal.
  setZone("UTC0");
  struct Case {
    const char* message;
    const char* want;
  };
  const Case cases[] = {
      {"读取失败: photo/a\u202Egpj.exe", "读取失败: photo/a\\xe2\\x80\\xaegpj.exe"},
      {"a\u202Ab\u202Bc\u202Cd\u202De",
       "a\\xe2\\x80\\xaab\\xe2\\x80\\xabc\\xe2\\x80\\xacd\\xe2\\x80\\xade"},
      {"\u2066x\u2067y\u2068z\u2069",
       "\\xe2\\x81\\xa6x\\xe2\\x81\\xa7y\\xe2\\x81\\xa8z\\xe2\\x81\\xa9"},
      {"\u200Eltr\u200Frtl\u061Calm", "\\xe2\\x80\\x8eltr\\xe2\\x80\\x8frtl\\xd8\\x9calm"},
      {"two\nlines\x1b[2J", "two\\nlines\\x1b[2J"},
      // Near neighbours are text: U+2029, U+2060, U+200D, U+061B.
      {"\u2029\u2060\u200D\u061B", "\u2029\u2060\u200D\u061B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLogLine(c.message, kMay1Noon),
              std::string("2024/05/01 12:00:00 ") + c.want + "\n");
  }
}

TEST_F(LogLineTest, FourDigitYearTwoDigitFields) {
  setZone("UTC0");
  // 0999-01-02T03:04:05Z
  EXPECT_EQ(FormatLogLine("m", -30641662555), "0999/01/02 03:04:05 m\n");
}

}  // namespace
}  // namespace kv::platform
