#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kv::platform {

// How a FileVersionCheck keeps up with its file.
struct FileVersionPolicy {
  bool watch = true;                       // use the system's change reports where it has them
  std::chrono::milliseconds maxAge{1000};  // without reports: how old an answer may be
};

// The version of one file, as the server's request path asks for it: many threads ask, and
// asking costs no system call while nothing changes. Where the system reports changes
// (FileWatch), a thread of its own waits for the reports and the file is looked up again at
// the first question after one; a change then shows as soon as that thread has taken its
// report, microseconds after the change. With a `maxAge` of 0 every answer covers each change
// completed before the question, at the cost of one poll of the report queue per question.
// Where the system reports nothing (or the directory is missing), the file is looked up at
// most once every `maxAge` (at every question for 0), and watching is tried again about once
// a second.
class FileVersionCheck {
 public:
  using Policy = FileVersionPolicy;
  // A look-up at every question, as a plain Stat.
  static constexpr Policy kEveryQuestion{false, std::chrono::milliseconds(0)};

  explicit FileVersionCheck(std::string path, Policy policy = {});
  FileVersionCheck(const FileVersionCheck&) = delete;
  FileVersionCheck& operator=(const FileVersionCheck&) = delete;
  ~FileVersionCheck();

  // The file as Stat gives it: its version, nullopt when missing, or the look-up's error
  // ("stat PATH: reason"), no older than the policy allows. Safe from any thread.
  Result<std::optional<FileStat>> Current();

  const std::string& Path() const { return m_path; }

  // True while the system's reports stand in for look-ups.
  bool Watching() const { return m_watching.load(std::memory_order_acquire); }

 private:
  struct Watcher;
  bool fresh() const;  // the caller holds m_mutex, shared or whole
  void look();         // the caller holds m_mutex whole
  void startWatching();

  const std::string m_path;
  const Policy m_policy;
  mutable std::shared_mutex m_mutex;
  std::atomic<std::uint64_t> m_reports{0};  // changes the watcher has seen
  std::atomic<bool> m_watching{false};
  std::uint64_t m_seenReports = 0;         // m_reports at the last look
  std::optional<std::int64_t> m_lookedAt;  // monotonic milliseconds of the last look
  std::optional<std::int64_t> m_triedAt;   // and of the last try to watch
  static constexpr std::chrono::milliseconds kWatchRetry{1000};
  Result<std::optional<FileStat>> m_last = std::optional<FileStat>{};
  std::unique_ptr<Watcher> m_watcher;
};

}  // namespace kv::platform
