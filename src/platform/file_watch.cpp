#include "platform/file_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "platform/os_features.hpp"

#if defined(KV_USE_INOTIFY)
#include <sys/inotify.h>
#elif defined(KV_USE_KQUEUE)
#include <sys/event.h>
#include <sys/time.h>
#endif

namespace kv::platform {
namespace {

std::string nameIn(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

[[maybe_unused]] std::string directoryOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

}  // namespace

FileWatch::~FileWatch() = default;

void FileWatch::stop() { m_fd = UniqueFd(); }

bool FileWatch::WaitForReport(int timeoutMillis, int wakeFd) const {
  if (!m_fd.valid()) return false;
  // Asking whether the queue holds anything, without taking it: the report stays for the
  // MayHaveChanged that follows.
  std::array<struct pollfd, 2> p{};
  p[0] = {m_fd.get(), POLLIN, 0};
  nfds_t count = 1;
  if (wakeFd >= 0) p[count++] = {wakeFd, POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(p.data(), count, timeoutMillis);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p[0].revents & POLLIN) != 0;
}

#if defined(KV_USE_INOTIFY)

FileWatch::FileWatch(const std::string& path) : m_name(nameIn(path)) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  m_fd = UniqueFd(fd);
  // Every way the entry can come to name other bytes: written in place, replaced by a rename
  // (the usual atomic write), removed, created anew, its mode changed; and the directory
  // itself going away, after which nothing more would be reported.
  constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(fd, directoryOf(path).c_str(), kMask) < 0) stop();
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

#elif defined(KV_USE_KQUEUE)

// kqueue reports on open files, not on names: the directory tells that its entries changed
// (made, removed, renamed, without saying which), the file itself that it was written or its
// mode changed. Which file the name stands for is looked up only after a directory report.
namespace {

constexpr unsigned kGone = NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

bool watchVnode(int queue, int fd, unsigned notes) {
  struct kevent change {};
  EV_SET(&change, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, notes, 0, nullptr);
  int rc = 0;
  do {
    rc = ::kevent(queue, &change, 1, nullptr, 0, nullptr);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// A descriptor for reports only: it keeps no volume busy and reads nothing.
int openForEvents(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_EVTONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileWatch::FileWatch(const std::string& path) : m_path(path), m_name(nameIn(path)) {
  int queue = ::kqueue();
  if (queue < 0) return;
  m_fd = UniqueFd(queue);
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  m_dir = UniqueFd(openForEvents(directoryOf(path), O_DIRECTORY));
  if (!m_dir.valid() || !watchVnode(queue, m_dir.get(), NOTE_WRITE | kGone)) {
    stop();
    return;
  }
  followName();
}

bool FileWatch::followName() {
  UniqueFd file(openForEvents(m_path, 0));
  struct stat st {};
  const bool present = file.valid() && ::fstat(file.get(), &st) == 0;
  // While the old file is held open its inode number cannot go to another file, so the same
  // number means the same file.
  if (present && m_hasIdentity && st.st_dev == m_device && st.st_ino == m_inode) return false;
  const bool changed = present || m_hasIdentity;
  m_file = UniqueFd();
  m_hasIdentity = false;
  if (present) {
    constexpr unsigned kFileNotes = NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_LINK | kGone;
    if (!watchVnode(m_fd.get(), file.get(), kFileNotes)) {
      stop();
      return true;
    }
    m_file = std::move(file);
    m_hasIdentity = true;
    m_device = st.st_dev;
    m_inode = st.st_ino;
  }
  return changed;
}

bool FileWatch::MayHaveChanged() {
  if (!m_fd.valid()) return true;
  bool changed = std::exchange(m_first, false);
  // The kernel posts a vnode's report before the changing call returns, so reading the queue
  // empty here sees every change that completed before this call.
  bool entries = false;
  std::array<struct kevent, 16> events{};
  const struct timespec now {};
  for (;;) {
    int n = ::kevent(m_fd.get(), nullptr, 0, events.data(), static_cast<int>(events.size()), &now);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop();
      return true;
    }
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      const struct kevent& e = events[static_cast<std::size_t>(i)];
      const bool gone = (e.fflags & kGone) != 0;
      if ((e.flags & EV_ERROR) != 0 || (e.ident == static_cast<uintptr_t>(m_dir.get()) && gone)) {
        // The directory went away: nothing more would be reported.
        stop();
        return true;
      }
      if (e.ident == static_cast<uintptr_t>(m_dir.get())) {
        entries = true;
      } else {
        changed = true;
        // Removed or renamed away: the name may stand for another file now.
        if (gone) entries = true;
      }
    }
  }
  if (entries && followName()) changed = true;
  return changed || !m_fd.valid();
}

#else

// Elsewhere the system's change reports are not used: every call answers "may have changed".
FileWatch::FileWatch(const std::string& path) : m_name(nameIn(path)) {}
bool FileWatch::MayHaveChanged() { return true; }

#endif

}  // namespace kv::platform
