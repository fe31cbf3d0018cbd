#pragma once

#include <string>

#include "platform/fd.hpp"
#include "platform/result.hpp"

namespace kv::platform {

// Tells whether a file may have changed since the last look, without a file-system look-up
// per question: the system reports changes to the file's directory entry (written, replaced,
// removed, created, its mode changed) as they happen. Where the system cannot report them
// (no inotify, the directory missing or gone, the report queue overflowed), every question
// answers "may have changed", so a caller that then looks at the file stays correct.
class FileWatch {
 public:
  // Watches `path` from now on; never fails (an unwatchable file always answers true).
  explicit FileWatch(const std::string& path);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // True when the file may have changed since the previous call (or since the watch began,
  // for the first). A change that completed before the call is always seen.
  bool MayHaveChanged();

  // True when no report at all waits, so MayHaveChanged would answer false; reads nothing, so
  // any number of threads may ask at once while none calls MayHaveChanged. A change that
  // completed before the call is always seen (as a report on the directory, which may also
  // be another file's). False where the system reports nothing, and before the first
  // MayHaveChanged.
  bool Quiet() const;

  // False when the system reports nothing for this file, so every call answers true.
  bool Watching() const { return m_fd.valid(); }

 private:
  void stop();

  std::string m_name;  // the file's name in its directory
  UniqueFd m_fd;
  bool m_first = true;
};

}  // namespace kv::platform
