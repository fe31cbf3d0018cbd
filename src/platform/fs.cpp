#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/fd.hpp"

namespace kv::platform {
namespace {

std::atomic<bool> g_failReplace{false};

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(err))};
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
  KV_TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY));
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
  KV_TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (auto ok = WriteAll(fd.get(), data, path); !ok) {
    ::unlink(path.c_str());
    return ok;
  }
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("sync", path, err);
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return sysError("close", path, err);
  }
  return {};
}

Result<bool> LinkIfAbsent(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  if (err == EEXIST) return false;
  return Error{fmt::format("link {} {}: {}", from, to, ErrnoText(err))};
}

namespace {

// The writer's process id of a temporary file of `base` (".BASE.PID.HEX.tmp"), or 0 when
// the name is not of that form.
pid_t temporaryWriter(std::string_view name, std::string_view base) {
  const std::string_view suffix = ".tmp";
  if (name.size() < base.size() + 2 + suffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[1 + base.size()] != '.' ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return 0;
  }
  std::string_view middle = name.substr(base.size() + 2);
  middle.remove_suffix(suffix.size());
  auto dot = middle.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == middle.size()) return 0;
  pid_t pid = 0;
  for (char c : middle.substr(0, dot)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  for (char c : middle.substr(dot + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return pid;
}

// A writer killed part way (power loss, kill -9) leaves its temporary file behind. Its name
// holds the writer's process id; once that process is gone nobody can finish the file. A
// process that still exists (or that we may not signal) keeps its file: it may be writing.
void removeAbandonedTemporaries(const std::string& dir, std::string_view base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = temporaryWriter(e->d_name, base);
    if (pid <= 0 || pid == self) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlink(fmt::format("{}/{}", dir, e->d_name).c_str());
  }
  ::closedir(d);
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode,
                                      const ReplaceOptions& options) {
  struct stat old {};
  bool exists = !options.exactMode && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  AtomicFile file;
  file.m_path = path;
  if (!options.tempPath.empty()) {
    file.m_tmp = options.tempPath;
    KV_TRY_ASSIGN(file.m_fd, OpenFile(file.m_tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
  }
  std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (!file.m_fd.valid()) removeAbandonedTemporaries(dirOf(path), base);
  const pid_t self = ::getpid();
  for (int attempt = 0; attempt < 16 && !file.m_fd.valid(); ++attempt) {
    file.m_tmp = fmt::format("{}/.{}.{}.{}.tmp", dirOf(path), base, self, randomSuffix());
    auto opened = OpenFile(file.m_tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      file.m_fd = std::move(*opened);
    } else if (struct stat clash{}; ::lstat(file.m_tmp.c_str(), &clash) != 0) {
      return opened.error();  // not a name clash: another try would fail the same way
    }
  }
  if (!file.m_fd.valid()) return sysError("open", file.m_tmp, EEXIST);
  if (exists && ::fchmod(file.m_fd.get(), old.st_mode & 07777) != 0) {
    int err = errno;
    file.abandon();
    return sysError("chmod", path, err);
  }
  return file;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : m_path(std::move(other.m_path)),
      m_tmp(std::move(other.m_tmp)),
      m_fd(std::move(other.m_fd)),
      m_buffer(std::move(other.m_buffer)),
      m_failed(other.m_failed) {}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() {
  if (m_fd.valid()) {
    m_fd = UniqueFd();
    ::unlink(m_tmp.c_str());
  }
}

Status AtomicFile::flush() {
  if (!m_buffer.empty()) {
    if (auto ok = WriteAll(m_fd.get(), m_buffer, m_path); !ok) {
      m_failed = true;
      return ok;
    }
    m_buffer.clear();
  }
  return {};
}

Status AtomicFile::Write(std::string_view data) {
  constexpr std::size_t kBufferSize = 1 << 20;
  if (!m_fd.valid() || m_failed) return Error{fmt::format("write {}: file already closed", m_path)};
  if (m_buffer.capacity() < kBufferSize) m_buffer.reserve(kBufferSize);
  if (m_buffer.size() + data.size() > kBufferSize) KV_TRY(flush());
  if (data.size() >= kBufferSize) {
    if (auto ok = WriteAll(m_fd.get(), data, m_path); !ok) {
      m_failed = true;
      return ok;
    }
    return {};
  }
  m_buffer.append(data);
  return {};
}

Status AtomicFile::Commit(ReplaceStep* failed) {
  if (failed != nullptr) *failed = ReplaceStep::kWrite;
  if (!m_fd.valid() || m_failed) return Error{fmt::format("write {}: file already closed", m_path)};
  auto fail = [&](std::string_view op, int err) {
    abandon();
    return sysError(op, m_path, err);
  };
  if (auto ok = flush(); !ok) {
    abandon();
    return ok;
  }
  if (::fsync(m_fd.get()) != 0) return fail("sync", errno);
  int fd = m_fd.release();
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(m_tmp.c_str());
    return sysError("close", m_path, err);
  }
  auto renameFail = [&](int err) {
    ::unlink(m_tmp.c_str());
    if (failed != nullptr)
      *failed = err == EXDEV ? ReplaceStep::kRenameAcrossDevices : ReplaceStep::kRename;
    return sysError("rename", m_path, err);
  };
  if (g_failReplace.exchange(false)) return renameFail(EIO);
  if (::rename(m_tmp.c_str(), m_path.c_str()) != 0) return renameFail(errno);
  if (failed != nullptr) *failed = ReplaceStep::kNone;
  return {};
}

Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                         const ReplaceOptions& options, ReplaceStep* failed) {
  if (failed != nullptr) *failed = ReplaceStep::kWrite;
  KV_TRY_ASSIGN(AtomicFile file, AtomicFile::Create(path, mode, options));
  KV_TRY(file.Write(data));
  return file.Commit(failed);
}

Result<PrivateFile> ReadPrivateFile(const std::string& path, std::size_t limit) {
  PrivateFile out;
  // What the path holds, without following it: a link, FIFO or device is never opened.
  auto classify = [&](const char* op) -> Result<bool> {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return sysError(op, path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      out.state = PrivateFileState::kLink;
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      out.state = PrivateFileState::kNotRegular;
      return false;
    }
    return true;
  };
  KV_TRY_ASSIGN(bool regular, classify("stat"));
  if (!regular) return out;
  // It may have been swapped since: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO from
  // holding the open, and the open file itself is what gets checked.
  auto opened = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    KV_TRY_ASSIGN(bool stillRegular, classify("stat"));
    if (!stillRegular) return out;
    return opened.error();
  }
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    out.state = PrivateFileState::kNotRegular;
  } else if (st.st_uid != ::geteuid()) {
    out.state = PrivateFileState::kOtherOwner;
  } else if ((st.st_mode & 077) != 0) {
    out.state = PrivateFileState::kShared;
  } else {
    out.state = PrivateFileState::kPrivate;
  }
  if (out.state != PrivateFileState::kPrivate) return out;
  out.data.resize(limit);
  std::size_t len = 0;
  while (len < limit) {
    ssize_t n = ::read(fd.get(), out.data.data() + len, limit - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.data.resize(len);
  return out;
}

}  // namespace kv::platform
