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

// Gives the file `from` the further name `to` unless something is there already (a link
// there counts): true when the name was made, false when `to` was taken. Readers of `to`
// never see the file before it is whole. Fails with "link FROM TO: reason".
Result<bool> LinkIfAbsent(const std::string& from, const std::string& to);

// What an atomic replacement may be told besides the path, the data and the mode.
struct ReplaceOptions {
  // The file gets `mode` (under the umask) even where an old file had other permission bits;
  // otherwise an existing file keeps its own.
  bool exactMode = false;
  // Where the temporary file is made (created exclusively, never followed through a link);
  // empty: beside the path, named with this process's id.
  std::string tempPath;
};

// Which step of a failed atomic replacement failed.
enum class ReplaceStep { kNone, kWrite, kRename, kRenameAcrossDevices };

// Replaces `path` atomically: writes a temporary file, flushes it and renames it over `path`,
// so a reader sees the old file or the new one whole. A new file gets `mode` under the umask;
// an existing one keeps its permission bits unless `options.exactMode`. On failure `path` is
// untouched and the temporary file is removed; `failed`, when given, tells the step. Fails
// with "open|write|sync|close|chmod|rename PATH: reason" ("open TMP: reason" for a given
// temporary path that cannot be made).
Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                         const ReplaceOptions& options = {}, ReplaceStep* failed = nullptr);

// What a file that must be this user's alone turned out to be.
enum class PrivateFileState {
  kMissing,     // nothing at the path
  kPrivate,     // a regular file of this user that nobody else may read or change
  kLink,        // a symbolic link (never followed)
  kNotRegular,  // a FIFO, socket, device or directory (never waited on)
  kOtherOwner,  // a regular file of another user
  kShared,      // a regular file of this user that others may read or change
};

struct PrivateFile {
  PrivateFileState state = PrivateFileState::kMissing;
  std::string data;  // kPrivate: at most the limit's bytes of it
};

// Opens `path` without following a link and without waiting on a FIFO or device, and reads
// at most `limit` bytes when it is this user's private regular file. Fails with
// "open PATH: reason" or "read PATH: reason" for other failures than those states.
Result<PrivateFile> ReadPrivateFile(const std::string& path, std::size_t limit);

// A file being written beside its final path (or at options.tempPath), replacing it in one
// rename on Commit. An existing file at the path keeps its permission bits unless
// options.exactMode; a new one gets `mode` under the umask. Writes are buffered. Destroyed
// without Commit, the temporary file is removed and the path is untouched. Move-only.
class AtomicFile {
 public:
  // Opens a temporary file in the same directory, named with this process's id. First removes
  // the temporary files of the same path whose writing process no longer exists (left by a
  // writer that was killed); a live writer's file is never touched. Fails with
  // "open PATH: reason".
  static Result<AtomicFile> Create(const std::string& path, mode_t mode = 0644,
                                   const ReplaceOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  Status Write(std::string_view data);
  // Flushes, syncs and renames over the path. Fails with "write|sync|close|rename PATH: reason";
  // `failed`, when given, tells the step.
  Status Commit(ReplaceStep* failed = nullptr);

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
