#include "platform/localtime.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace kv::platform {
namespace {

std::tm localTm(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

std::string dateTime(const std::tm& tm, char separator) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339Local(std::time_t when) {
  std::tm tm = localTm(when);
  std::string out = dateTime(tm, 'T');
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + 'Z';
  // Offsets with a seconds part (old local mean times) are cut to whole minutes.
  long minutes = std::labs(offset) / 60;
  out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::string FormatLocalStamp(std::time_t when) { return dateTime(localTm(when), ' '); }

}  // namespace kv::platform
