#include "platform/line_reader.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kv::platform {

Result<std::optional<std::string>> LineReader::ReadLine() {
  for (;;) {
    auto nl = m_buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = m_buffer.substr(0, nl);
      m_buffer.erase(0, nl + 1);
      return std::optional<std::string>(std::move(line));
    }
    char chunk[4096];
    ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("read: {}", ErrnoText(errno))};
    }
    if (n == 0) {
      // A terminal's Ctrl-D ends this read only; the next prompt reads afresh.
      m_buffer.clear();
      return std::optional<std::string>();
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

LineReader& StdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

}  // namespace kv::platform
