#include "platform/sendfile.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/os_features.hpp"

#if defined(KV_USE_LINUX_SENDFILE)
#include <sys/sendfile.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace kv::platform {
namespace {

std::atomic<bool> g_portable{false};

// What is left to send, and how much has gone.
struct Range {
  std::string_view head;
  int fd;
  std::uint64_t offset;
  std::size_t count;
  std::size_t sent = 0;

  bool done() const { return head.empty() && count == 0; }
  void advance(std::size_t n) {
    std::size_t fromHead = std::min(n, head.size());
    head.remove_prefix(fromHead);
    offset += n - fromHead;
    count -= n - fromHead;
    sent += n;
  }
};

// sendfile and a write without MSG_NOSIGNAL raise SIGPIPE on a closed connection, which would
// end the whole process. macOS raises it for the process, so only the socket's own option
// stops it there; Linux raises it in the sending thread, where blocking it leaves it pending
// and the error comes back as EPIPE.
void noBrokenPipeSignal([[maybe_unused]] int sock) {
#if defined(__APPLE__)
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
#endif
}

// Takes back the SIGPIPE a send to a closed connection left pending, so it cannot arrive
// later at a moment that has nothing to do with it.
void discardBrokenPipe() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  int sig = 0;
  ::sigwait(&set, &sig);
}

Error sendError(const char* what, int err) {
  if (err == EPIPE) discardBrokenPipe();
  return Error{fmt::format("{}: {}", what, ErrnoText(err))};
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The system cannot send this file to this descriptor directly: copy instead.
[[maybe_unused]] bool directUnsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == ENOTSOCK;
}

// Sends the rest of `r` through a buffer: read a piece of the file, write it with what is
// left of the head in one gathered write.
Result<bool> copyRange(int sock, Range& r) {
  std::array<char, std::size_t{64} * 1024> buf;
  while (!r.done()) {
    std::array<iovec, 2> iov{};
    int pieces = 0;
    if (!r.head.empty()) {
      iov[pieces++] = {const_cast<char*>(r.head.data()), r.head.size()};
    }
    if (r.count > 0) {
      ssize_t got;
      do {
        got =
            ::pread(r.fd, buf.data(), std::min(buf.size(), r.count), static_cast<off_t>(r.offset));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return Error{fmt::format("read: {}", ErrnoText(errno))};
      if (got == 0) return Error{"read: file ends before the range"};
      iov[pieces++] = {buf.data(), static_cast<std::size_t>(got)};
    }
    ssize_t n = ::writev(sock, iov.data(), pieces);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return true;
      return sendError("write", errno);
    }
    r.advance(static_cast<std::size_t>(n));
  }
  return false;
}

#if defined(KV_USE_LINUX_SENDFILE)

// The head goes with MSG_MORE, so the kernel holds it for the file's first bytes instead of
// sending a short segment of its own (the socket has Nagle off).
Result<bool> directRange(int sock, Range& r) {
  while (!r.head.empty()) {
    int flags = MSG_NOSIGNAL | (r.count > 0 ? MSG_MORE : 0);
    ssize_t n = ::send(sock, r.head.data(), r.head.size(), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return true;
      if (errno == ENOTSOCK) return copyRange(sock, r);
      return sendError("send", errno);
    }
    r.advance(static_cast<std::size_t>(n));
  }
  while (r.count > 0) {
    auto off = static_cast<off_t>(r.offset);
    ssize_t n = ::sendfile(sock, r.fd, &off, r.count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return true;
      if (directUnsupported(errno)) return copyRange(sock, r);
      return sendError("sendfile", errno);
    }
    if (n == 0) return Error{"sendfile: file ends before the range"};
    r.advance(static_cast<std::size_t>(n));
  }
  return false;
}

#elif defined(KV_USE_BSD_SENDFILE)

// macOS sends the head from its header vector in the same call; the length it reports
// counts the head too, also when it stops early.
Result<bool> directRange(int sock, Range& r) {
  while (!r.done()) {
    iovec headVec{const_cast<char*>(r.head.data()), r.head.size()};
    sf_hdtr hdtr{};
    if (!r.head.empty()) {
      hdtr.headers = &headVec;
      hdtr.hdr_cnt = 1;
    }
    auto len = static_cast<off_t>(r.head.size() + r.count);
    int rc = ::sendfile(r.fd, sock, static_cast<off_t>(r.offset), &len,
                        r.head.empty() ? nullptr : &hdtr, 0);
    int err = rc < 0 ? errno : 0;
    if (len > 0) r.advance(static_cast<std::size_t>(len));
    if (rc == 0) {
      if (len == 0 && !r.done()) return Error{"sendfile: file ends before the range"};
      continue;
    }
    if (err == EINTR) continue;
    if (wouldBlock(err)) return true;
    if (directUnsupported(err) && len == 0) return copyRange(sock, r);
    return sendError("sendfile", err);
  }
  return false;
}

#else

Result<bool> directRange(int sock, Range& r) { return copyRange(sock, r); }

#endif

// A file in `dir` that never has a name, where the system can make one (Linux: O_TMPFILE);
// elsewhere, and on file systems without it, a file made there and removed at once, so only
// the descriptor reaches it.
Result<UniqueFd> unnamedFile(const std::string& dir) {
#if defined(KV_USE_O_TMPFILE)
  if (!g_portable) {
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
  }
#endif
  std::string path = JoinPath(dir, "kel-varda-XXXXXX");
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("mkstemp {}: {}", path, ErrnoText(errno))};
  UniqueFd owned(fd);
  ::unlink(path.c_str());
  return owned;
}

}  // namespace

void UsePortableFallbacksForTesting(bool on) { g_portable = on; }

// A file on the file system of a directory rather than a memory file (memfd_create):
// sending the compressed catalogue from a file on a disk file system (ext4) measured about a
// tenth faster than from a memory file, whose pages the kernel looks up one by one.
Result<UniqueFd> CreateAnonymousFile(std::string_view contents, const std::string& dir) {
  auto fd = unnamedFile(dir.empty() ? TempDir() : dir);
  if (!fd) return fd.error();
  KV_TRY(WriteAll(fd->get(), contents));
  return fd;
}

Result<SendProgress> SendFileRange(int sock, std::string_view head, int fd, std::uint64_t offset,
                                   std::size_t count) {
  noBrokenPipeSignal(sock);
  Range r{head, fd, offset, count};
  auto blocked = g_portable ? copyRange(sock, r) : directRange(sock, r);
  if (!blocked) return blocked.error();
  return SendProgress{r.sent, *blocked};
}

}  // namespace kv::platform
