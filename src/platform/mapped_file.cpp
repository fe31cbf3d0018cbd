#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kv::platform {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return FromDescriptor(std::move(fd), path);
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
