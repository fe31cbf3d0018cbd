#pragma once

#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::platform {

// Tells whether a file may have changed since the last look, without a file-system look-up
// per question: the system reports changes to the file's directory entry (written, replaced,
// removed, created, its mode changed) as they happen (Linux inotify, macOS kqueue). Where the
// system cannot report them (no such facility, the directory missing or gone, the report
// queue overflowed), every question answers "may have changed", so a caller that then looks
// at the file stays correct.
class FileWatch {
 public:
  // Watches `path` from now on; never fails (an unwatchable file always answers true).
  explicit FileWatch(const std::string& path);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // True when the file may have changed since the previous call (or since the watch began,
  // for the first). A change that completed before the call is always seen.
  bool MayHaveChanged();

  // Waits up to `timeoutMillis` (forever when negative) until a report waits, taking none;
  // `wakeFd`, unless -1, ends the wait early when it becomes readable. True when a report
  // waits (it may be another file's of the directory, which MayHaveChanged then drops). A
  // change that completed before the call is always seen. False at once where the system
  // reports nothing.
  bool WaitForReport(int timeoutMillis, int wakeFd = -1) const;

  // False when the system reports nothing for this file, so every call answers true.
  bool Watching() const { return m_fd.valid(); }

 private:
  void stop();
#if defined(__APPLE__)
  // Watches the file the name stands for now (none when it is missing); true when that is
  // another file than the one watched until now.
  bool followName();
  std::string m_path;
  UniqueFd m_dir;   // the directory, for the entries made, removed and renamed in it
  UniqueFd m_file;  // the file itself, for writes and mode changes
  bool m_hasIdentity = false;
  dev_t m_device = 0;
  ino_t m_inode = 0;
#endif

  std::string m_name;  // the file's name in its directory
  UniqueFd m_fd;       // the report queue
  bool m_first = true;
};

}  // namespace kv::platform
