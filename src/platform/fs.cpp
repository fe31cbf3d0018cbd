#include "platform/fs.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kv::platform {
namespace {

std::atomic<bool> g_failReplace{false};

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(err))};
}

// Owns a descriptor; closes it on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  int release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Uniqueness, not secrecy, matters here: O_EXCL catches any collision.
    static std::atomic<unsigned> counter{0};
    return fmt::format("{:x}{:x}", static_cast<unsigned>(::getpid()), counter++);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::string ErrnoText(int err) { return std::strerror(err); }

void InjectReplaceFailureForTesting(bool fail) { g_failReplace = fail; }

Result<std::optional<FileStat>> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileStat>{};
    return sysError("stat", path, errno);
  }
  FileStat out;
  out.type = S_ISREG(st.st_mode)   ? FileType::kRegular
             : S_ISDIR(st.st_mode) ? FileType::kDirectory
                                   : FileType::kOther;
  out.size = static_cast<std::int64_t>(st.st_size);
  out.mode = st.st_mode & 07777;
#ifdef __APPLE__
  out.mtime = st.st_mtimespec;
  out.ctime = st.st_ctimespec;
#else
  out.mtime = st.st_mtim;
  out.ctime = st.st_ctim;
#endif
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return std::optional<FileStat>{out};
}

Result<std::string> ReadFile(const std::string& path, std::size_t spare) {
  Fd fd(openRetry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return sysError("open", path, errno);
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Read straight into the result; one byte more than expected tells the end apart from a
  // file that grew meanwhile.
  std::string data;
  data.reserve(expected + 1 + spare);
  data.resize(expected + 1);
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd.get(), data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  if (data.capacity() < len + spare) data.reserve(len + spare);
  return data;
}

Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirOf(path);
  if (parent != path && parent != "." && parent != "/") {
    KV_TRY(MakeDirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, err);
  }
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(openRetry(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (fd.get() < 0) return sysError("open", path, errno);
  if (!writeAll(fd.get(), data)) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("write", path, err);
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("close", path, err);
  }
  return {};
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmp;
  int fdNum = -1;
  for (int attempt = 0; attempt < 16 && fdNum < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}.tmp", dirOf(path), base, randomSuffix());
    fdNum = openRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fdNum < 0 && errno != EEXIST) break;
  }
  if (fdNum < 0) return sysError("open", tmp, errno);
  Fd fd(fdNum);

  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return sysError(op, path, err);
  };
  if (exists && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail("chmod", errno);
  if (!writeAll(fd.get(), data)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (g_failReplace.exchange(false)) return fail("rename", EIO);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace kv::platform
