#include "platform/log.hpp"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/text.hpp"

namespace kv::platform {
namespace {

std::mutex g_mutex;
UniqueFd g_file;  // the log file once one is set; standard error until then

void writeLine(const std::string& line) {
  std::lock_guard lock(g_mutex);
  // Nowhere is left to report a failing log.
  (void)WriteAll(g_file.valid() ? g_file.get() : STDERR_FILENO, line);
}

}  // namespace

std::string FormatLogLine(std::string_view message, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // Messages carry names from outside (object keys, file names, error texts): escaped, none
  // can start a line of its own or turn the line around on the terminal that shows the log.
  if (message.ends_with('\n')) message.remove_suffix(1);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     EscapeControl(message));
}

void Log(std::string_view message) { writeLine(FormatLogLine(message, std::time(nullptr))); }

void LogFatal(std::string_view message) {
  writeLine(FormatLogLine(message, std::time(nullptr)));
  std::_Exit(1);
}

Status SetLogFile(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd file, OpenAppend(path, 0644));
  std::lock_guard lock(g_mutex);
  g_file = std::move(file);
  return {};
}

}  // namespace kv::platform
