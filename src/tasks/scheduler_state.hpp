#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::tasks {

using TimePoint = std::chrono::system_clock::time_point;

// The record kept in scheduler_state.json. An unset time is nullopt.
struct State {
  bool UserStopped = false;
  bool Scheduled = false;
  std::optional<TimePoint> LastUpdateTime;
  std::optional<TimePoint> LastStopTime;   // reserved; never set
  std::optional<TimePoint> LastStartTime;  // reserved; never set
};

// The exact file text for `state`: seven lines, no final line feed, times as RFC 3339 at
// whole seconds in the local zone, unset times as 0001-01-01T00:00:00Z.
std::string FormatState(const State& state);

// True when `text` is at least as long as `pattern` and holds it.
bool contains(std::string_view text, std::string_view pattern);

// True when `pattern` occurs in `text`, compared byte for byte.
bool findSubstring(std::string_view text, std::string_view pattern);

// Reads and writes the state file; holds no data of the file and no lock, so any number
// may exist at once.
class SchedulerState {
 public:
  // A handle on `configDir`/scheduler_state.json. Nothing is created on disk.
  explicit SchedulerState(std::string configDir);

  // The user-stopped flag; false for a missing file. Fails with the read error.
  Result<bool> GetUserStopped() const;
  // The scheduled flag; false on any failure to read, a missing file included.
  bool IsScheduled() const;
  // Writes `scheduled` and the current time, keeping the user-stopped flag read from the
  // file. Fails with the read error (a missing file is fine) or saveState's error.
  Status SetScheduled(bool scheduled) const;
  // Creates the file with the daily task on (and the user-stopped flag off) when there is
  // none; an existing file is never touched. Fails with the look-up error,
  // "创建配置目录失败: ..." or the write's own error.
  Status CreateDefault() const;

  // The record in the file, times other than LastUpdateTime (now) unset; nullopt when the
  // file does not exist. Fails with the read error.
  Result<std::optional<State>> loadState() const;
  // Creates the directory (0755) and replaces the file atomically (0644). Fails with
  // "创建配置目录失败: ..." or the write's own error.
  Status saveState(const State& state) const;

  const std::string& ConfigDir() const { return m_configDir; }
  const std::string& StateFile() const { return m_stateFile; }

 private:
  std::string m_configDir;
  std::string m_stateFile;
};

// A handle on the per-user directory's state file (.kel-varda below the working directory
// when the home directory is unavailable).
SchedulerState NewSchedulerState();

}  // namespace kv::tasks
