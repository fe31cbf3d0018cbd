#include "platform/file_watch.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace kv::platform {

#ifdef __linux__

FileWatch::FileWatch(const std::string& path) {
  std::filesystem::path p(path);
  m_name = p.filename().string();
  std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  m_fd = UniqueFd(fd);
  // Every way the entry can come to name other bytes: written in place, replaced by a rename
  // (the usual atomic write), removed, created anew, its mode changed; and the directory
  // itself going away, after which nothing more would be reported.
  constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) stop();
}

void FileWatch::stop() { m_fd = UniqueFd(); }

bool FileWatch::Quiet() const {
  if (!m_fd.valid() || m_first) return false;
  // Asking whether the queue holds anything, without taking it: the report stays for the
  // MayHaveChanged that follows.
  struct pollfd p {
    m_fd.get(), POLLIN, 0
  };
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool FileWatch::MayHaveChanged() {
  if (!m_fd.valid()) return true;
  bool changed = std::exchange(m_first, false);
  // The kernel queues a change's report before the changing call returns, so reading the
  // queue empty here sees every change that completed before this call.
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(m_fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      stop();
      return true;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        // Reports may be missing or will stop: from now on every call says "may have".
        stop();
        return true;
      }
      if (event->len > 0 && m_name == event->name) changed = true;
    }
  }
  return changed;
}

#else

// Elsewhere the system's change reports are not used: every call answers "may have changed".
FileWatch::FileWatch(const std::string& /*path*/) {}
void FileWatch::stop() {}
bool FileWatch::MayHaveChanged() { return true; }
bool FileWatch::Quiet() const { return false; }

#endif

}  // namespace kv::platform
