#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::platform {

// Owns one file descriptor and closes it when destroyed. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Gives up ownership and returns the descriptor.
  int release();

 private:
  int m_fd = -1;
};

// Opens `path` write-only for appending, creating it with `mode` (under the umask) when
// missing; close-on-exec. Fails with "open PATH: reason".
Result<UniqueFd> OpenAppend(const std::string& path, mode_t mode = 0644);

// Opens `path` with `flags` (close-on-exec added), retrying on EINTR. Fails with
// "open PATH: reason".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data`, retrying short writes and EINTR. Fails with "write NAME: reason"
// ("write: reason" without a name).
Status WriteAll(int fd, std::string_view data, std::string_view name = {});

// Removes a file (not a directory). Fails with "remove PATH: reason".
Status RemoveFile(const std::string& path);

}  // namespace kv::platform
