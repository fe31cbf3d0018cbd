/*
 * Checks the text conversions behind a picture's facts: wall time to seconds and back, offsets in
 * minutes, and maker plus model as one name. Wall time counts from 1970 as if it were UTC, so
 * dates before that are negative. Each accepted text also goes through the formatter and the
 * parser again, which must agree.
 */
#include "photos/facts.hpp"

#include <gtest/gtest.h>

namespace kv::photos {
namespace {

TEST(WallTime, ParsesExifAndRfc3339FormsAndRefusesImpossibleDates) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"2024:05:03 10:22:11", 1714731731},
      {"2024-05-03T10:22:11.000Z", 1714731731},
      {"1970:01:01 00:00:00", 0},
      {"1969:12:31 23:59:59", -1},
      {"2024:02:29 00:00:00", 1709164800},
      {"2023:02:29 00:00:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2024:13:01 00:00:00", std::nullopt},
      {"2024:05:03 24:00:00", std::nullopt},
      {"2024:05:03", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWallTime(c.text), c.want);
    if (c.want) {
      EXPECT_EQ(ParseWallTime(FormatTaken(*c.want)), c.want);
    }
  }
  EXPECT_EQ(FormatTaken(1714731731), "2024-05-03T10:22:11");
  EXPECT_EQ(FormatTaken(-1), "1969-12-31T23:59:59");
}

TEST(Offset, FormatsBothSigns) {
  EXPECT_EQ(FormatOffset(480), "+08:00");
  EXPECT_EQ(FormatOffset(-210), "-03:30");
  EXPECT_EQ(FormatOffset(0), "+00:00");
}

TEST(Camera, NamesTheMakerOnce) {
  EXPECT_EQ(CameraName("Canon", "Canon EOS R5"), "Canon EOS R5");
  // Sharing the first word is not enough to drop the maker: the model must repeat it in full, as
  // Canon does.
  EXPECT_EQ(CameraName("NIKON CORPORATION", "NIKON Z 6"), "NIKON CORPORATION NIKON Z 6");
  EXPECT_EQ(CameraName("Apple", "iPhone 13"), "Apple iPhone 13");
  EXPECT_EQ(CameraName("", "X100V"), "X100V");
  EXPECT_EQ(CameraName("FUJIFILM", ""), "FUJIFILM");
  EXPECT_EQ(CameraName("", ""), "");
}

}  // namespace
}  // namespace kv::photos
