/*
 * Keeps a descriptor with a single owner and wraps the open, write and unlink calls so that
 * failures come back as errors naming the operation.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kv::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (m_fd >= 0) ::close(m_fd);
}

int UniqueFd::release() {
  int fd = m_fd;
  // Marks the object empty, so its destructor won't close what the caller now owns.
  m_fd = -1;
  return fd;
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  return UniqueFd(fd);
}

Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode) {
  // With O_APPEND the kernel moves to the end of the file before each write.
  return OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (name.empty()) return Error{fmt::format("write: {}", ErrnoText(errno))};
      return Error{fmt::format("write {}: {}", name, ErrnoText(errno))};
    }
    // A short write leaves a tail, which the next round sends.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RemoveFile(const std::string& path) {
  // A missing file is an error here too.
  if (::unlink(path.c_str()) != 0) {
    return Error{fmt::format("remove {}: {}", path, ErrnoText(errno))};
  }
  return {};
}

}  // namespace kv::platform
