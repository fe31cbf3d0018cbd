#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::photos {

// Where every process keeps and finds the picture store, relative to its working directory,
// beside the catalogue.
inline constexpr const char* kStorePath = "data/pictures.db";

// What a picture says about itself, read from the head of its file.
struct PictureFacts {
  // The capture time as the camera wrote it (its local wall-clock time), in seconds since
  // 1970-01-01T00:00:00 read as if it were UTC; unset when the picture holds no date.
  std::optional<std::int64_t> taken;
  // The offset from UTC the camera gave with that time, in minutes east; unset when none.
  std::optional<int> offsetMinutes;
  // Pixels as displayed, after the orientation tag; 0 when unknown.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::optional<double> latitude;   // degrees north
  std::optional<double> longitude;  // degrees east

  bool operator==(const PictureFacts&) const = default;
};

// "YYYY-MM-DDTHH:MM:SS" of a wall-clock time in seconds since 1970 read as UTC.
std::string FormatTaken(std::int64_t taken);
// "+08:00", "-03:30", "+00:00".
std::string FormatOffset(int minutes);
// Seconds since 1970 of "YYYY-MM-DD?HH:MM:SS..." read as UTC (any separators at the fixed
// positions, as EXIF's "YYYY:MM:DD HH:MM:SS" and RFC 3339 have them); unset when the text is
// not such a date or names an impossible one. Fractions and zones after the seconds are
// ignored: the wall-clock time as written is what counts.
std::optional<std::int64_t> ParseWallTime(std::string_view text);
// The camera as one line: "Canon EOS R5" for make "Canon" and model "Canon EOS R5" or
// "EOS R5"; either part alone when the other is empty; "" when both are.
std::string CameraName(std::string_view make, std::string_view model);

}  // namespace kv::photos
