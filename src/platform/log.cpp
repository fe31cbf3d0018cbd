#include "platform/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kv::platform {
namespace {

std::mutex g_mutex;
int g_fd = STDERR_FILENO;

void writeLine(const std::string& line) {
  std::lock_guard lock(g_mutex);
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(g_fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::string_view message, std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Log(std::string_view message) { writeLine(FormatLogLine(message, std::time(nullptr))); }

void LogFatal(std::string_view message) {
  writeLine(FormatLogLine(message, std::time(nullptr)));
  std::_Exit(1);
}

Status SetLogFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  std::lock_guard lock(g_mutex);
  if (g_fd != STDERR_FILENO) ::close(g_fd);
  g_fd = fd;
  return {};
}

}  // namespace kv::platform
