#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/os_features.hpp"
#include "platform/sendfile.hpp"

namespace kv::platform {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return FromDescriptor(std::move(fd), path);
}

namespace {

Error readError(const std::string& path, int err) {
  return Error{fmt::format("read {}: {}", path, ErrnoText(err))};
}

// Copies the rest of `in` to `out` through a buffer, up to the end of `in` as it is now.
Status copyThroughBuffer(int in, int out, const std::string& path) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(path, errno);
    }
    if (n == 0) return {};
    KV_TRY(WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

// Copies `in` to `out` from their current offsets until the end of `in`.
Status copyFile(int in, int out, const std::string& path) {
#if defined(KV_USE_COPY_FILE_RANGE)
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not between these two files (another file system on an older kernel, say): copy
    // through a buffer from where the system stopped.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return readError(path, errno);
  }
#endif
  return copyThroughBuffer(in, out, path);
}

}  // namespace

Result<MappedFile> MappedFile::Copy(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd in, OpenFile(path, O_RDONLY));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return readError(path, errno);
  if (S_ISDIR(st.st_mode)) return readError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("read {}: not a regular file", path)};
  KV_TRY_ASSIGN(UniqueFd copy, CreateAnonymousFile(""));
  KV_TRY(copyFile(in.get(), copy.get(), path));
  return FromDescriptor(std::move(copy), path);
}

Result<MappedFile> MappedFile::FromDescriptor(UniqueFd fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error{fmt::format("read {}: {}", name, ErrnoText(errno))};
  }
  if (S_ISDIR(st.st_mode)) return Error{fmt::format("read {}: {}", name, ErrnoText(EISDIR))};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("read {}: not a regular file", name)};
  MappedFile out;
  out.m_size = static_cast<std::size_t>(st.st_size);
  if (out.m_size > 0) {
    void* p = ::mmap(nullptr, out.m_size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return Error{fmt::format("mmap {}: {}", name, ErrnoText(errno))};
    out.m_data = static_cast<const char*>(p);
  }
  out.m_fd = std::move(fd);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = std::move(other.m_fd);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  if (m_data != nullptr) ::munmap(const_cast<char*>(m_data), m_size);
  m_data = nullptr;
  m_size = 0;
  m_fd = UniqueFd();
}

}  // namespace kv::platform
