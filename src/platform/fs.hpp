#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::platform {

enum class FileType { kRegular, kDirectory, kOther };

struct FileStat {
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  mode_t mode = 0;  // permission bits only
  std::timespec mtime{};
  std::timespec ctime{};
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // True when both describe the same version of the same file.
  bool SameVersion(const FileStat& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// Looks a path up (following links). nullopt when it does not exist; an error when the
// look-up fails for another reason ("stat PATH: reason").
Result<std::optional<FileStat>> Stat(const std::string& path);

// Reads a whole file. Fails with "open PATH: reason" or "read PATH: reason". `spare` bytes of
// capacity are kept free after the content (for parsers that read past the end).
Result<std::string> ReadFile(const std::string& path, std::size_t spare = 0);

// Creates a directory and its missing parents with `mode` (under the umask). An existing
// directory is fine; an existing non-directory fails with "mkdir PATH: Not a directory".
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// Creates `path` only if nothing is there (a link there counts), with `mode`, writes `data`
// to it and flushes it to stable storage. Fails with "open PATH: File exists" when something
// is already there, or "write|sync|close PATH: reason"; a failed file is removed.
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// Renames `from` to `to`, replacing what is at `to` in one step. Fails with
// "rename FROM TO: reason"; `crossDevice` (when given) tells whether the two lie on
// different file systems.
Status RenameFile(const std::string& from, const std::string& to, bool* crossDevice = nullptr);

// Sets the permission bits of `path` to `mode`. Fails with "chmod PATH: reason".
Status SetMode(const std::string& path, mode_t mode);

// Gives the file `from` the further name `to` unless something is there already (a link
// there counts): true when the name was made, false when `to` was taken. Readers of `to`
// never see the file before it is whole. Fails with "link FROM TO: reason".
Result<bool> LinkIfAbsent(const std::string& from, const std::string& to);

// Replaces `path` atomically: writes a temporary file beside it, flushes it and renames it
// over `path`. An existing file keeps its permission bits; a new one gets `mode` under the
// umask. On failure `path` is untouched and the temporary file is removed.
Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// A file being written beside its final path, replacing it in one rename on Commit. An
// existing file at the path keeps its permission bits; a new one gets `mode` under the umask.
// Writes are buffered. Destroyed without Commit, the temporary file is removed and the path
// is untouched. Move-only.
class AtomicFile {
 public:
  // Opens a temporary file in the same directory, named with this process's id. First removes
  // the temporary files of the same path whose writing process no longer exists (left by a
  // writer that was killed); a live writer's file is never touched. Fails with
  // "open PATH: reason".
  static Result<AtomicFile> Create(const std::string& path, mode_t mode = 0644);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // Flushes, syncs and renames over the path. Fails with "write|sync|close|rename PATH: reason".
  Status Commit();

 private:
  AtomicFile() = default;
  Status flush();
  void abandon();

  std::string m_path;
  std::string m_tmp;
  UniqueFd m_fd;
  std::string m_buffer;
  bool m_failed = false;
};

// Test seam: when set, the next commit of an atomic replacement fails after writing the
// temporary file.
void InjectReplaceFailureForTesting(bool fail);

// Text for an errno value, as strerror gives it.
std::string ErrnoText(int err);

}  // namespace kv::platform
