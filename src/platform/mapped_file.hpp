#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::platform {

// A whole file mapped read-only, with its descriptor kept open. The mapped pages belong to
// the system's file cache, not to this process's own memory, and every holder shares them.
// Move-only; unmaps and closes when destroyed.
class MappedFile {
 public:
  // Maps the file at `path` as it is now. Fails with "open PATH: reason", "read PATH: reason"
  // (not a regular file, or fstat failed) or "mmap PATH: reason". Reading a mapping faults
  // when another process shortens the file under it: map only files nobody else rewrites
  // in place, or use Copy.
  static Result<MappedFile> Open(const std::string& path);
  // Copies what the file at `path` holds now into an anonymous file of this process (as
  // CreateAnonymousFile makes one) and maps the copy, which nobody else can shorten or
  // change: whatever happens to the file at `path` meanwhile, reading the copy never faults.
  // The copy is made by the system without passing through this process where it can.
  // Fails with "open PATH: reason", "read PATH: reason", "write: reason", the errors of
  // CreateAnonymousFile, or "mmap PATH: reason".
  static Result<MappedFile> Copy(const std::string& path);
  // Maps the whole of an open file; `name` only words the errors ("mmap NAME: reason").
  static Result<MappedFile> FromDescriptor(UniqueFd fd, std::string_view name);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes; empty (but not null) for an empty file.
  std::string_view bytes() const { return {m_data != nullptr ? m_data : "", m_size}; }
  int fd() const { return m_fd.get(); }

 private:
  void reset();

  UniqueFd m_fd;
  const char* m_data = nullptr;
  std::size_t m_size = 0;
};

}  // namespace kv::platform
