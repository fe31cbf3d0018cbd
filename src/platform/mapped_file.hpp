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
  // in place, or use Guarded.
  static Result<MappedFile> Open(const std::string& path);
  // Maps the file at `path` itself, guarded: where another process shortens the file while
  // it is mapped, reading the pages it cut off gives zero bytes instead of a fault, and
  // Damaged() turns true. The pages stay the file's own, in the system's file cache. A file
  // replaced by a rename keeps its bytes for as long as this mapping; one rewritten in place
  // shows what is written. Only a bounded number of mappings can be guarded at once; beyond
  // that, this is a Copy. Fails as Open does, or as Copy does.
  static Result<MappedFile> Guarded(const std::string& path);
  // Copies what the file at `path` holds now into an anonymous file in the same directory
  // (as CreateAnonymousFile makes one), so the copy lies on the file's own file system, and
  // maps the copy, which nobody else can shorten or change: whatever happens to the file at
  // `path` meanwhile, reading the copy never faults. The copy is made by the system without
  // passing through this process where it can. Fails with "open PATH: reason",
  // "read PATH: reason", "write: reason", the errors of CreateAnonymousFile, or
  // "mmap PATH: reason".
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
  // True when this is a guarded mapping of which a read met a part of the file another
  // process had cut off (and read zeros there).
  bool Damaged() const;
  // True when this maps the file itself under a guard rather than a copy.
  bool IsGuarded() const { return m_guard >= 0; }

 private:
  void reset();

  UniqueFd m_fd;
  const char* m_data = nullptr;
  std::size_t m_size = 0;
  int m_guard = -1;  // the guard's slot, or -1
};

// Test seam: how many mappings Guarded may guard at once (at most its fixed number of
// slots; beyond that it copies). Negative for all of them.
void LimitGuardedMappingsForTesting(int count);

}  // namespace kv::platform
