#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "tasks/scheduler_state.hpp"

namespace kv::tasks {

// The next daily run for `now`: today's 03:00:00 in the local zone when `now` is not later
// than it, otherwise that instant plus 24 hours of elapsed time (02:00 or 04:00 by the
// clock on a day the clocks change).
TimePoint NextRunTime(TimePoint now);

// Seams for tests. Empty or default members keep the real behaviour.
struct SchedulerHooks {
  std::function<TimePoint()> now;                    // the wall clock
  std::chrono::milliseconds stateCheckPeriod{5000};  // how often the state file is read
  std::chrono::milliseconds idlePause{1000};         // the pause of an idle pass
  std::function<bool()> serverProbe;                 // replaces the service endpoint's probe
};

// The daemon's daily timer: at 03:00 local time it runs the executable with "generate-data" in
// this process's working directory and then makes sure the web server answers; every few
// seconds it re-reads the user-stopped switch. Logs to scheduler.log in its directory.
class InternalScheduler {
 public:
  // A scheduler keeping its files in `configDir`. Nothing is created on disk.
  explicit InternalScheduler(std::string configDir, SchedulerHooks hooks = {});
  InternalScheduler(const InternalScheduler&) = delete;
  InternalScheduler& operator=(const InternalScheduler&) = delete;

  // The program run as child; set before the loop starts.
  void SetExecutablePath(std::string path) { m_exePath = std::move(path); }

  // Writes scheduler.pid, runs the loop until it ends, removes the pid file. Returns only
  // when the loop has ended.
  void RunDaemonLoop();

  // Raises the stop signal: the running loop, or one started later, ends at its next pass,
  // an idle pause included. Callable from any thread.
  void Stop();

  // The loop itself.
  void runScheduler();

  // NextRunTime at the scheduler's current time.
  TimePoint GetNextRunTime() const;

  // One daily run: the rebuild, then the server step; outcomes logged and printed.
  void executeScheduledTask();

  // Runs "generate-data" or "start-server". Fails with "数据生成失败: ...",
  // "启动服务器失败: ..." or "未知命令: NAME".
  Status executeCommand(std::string_view command);

  // True when the service's endpoint (the configured listen address, see ServiceAnswers)
  // accepts a TCP connection within 1 second.
  bool isServerRunning() const;

  // Appends "[YYYY-MM-DD HH:MM:SS] message\n" to scheduler.log; prints the opening error
  // on standard output when the log cannot be opened.
  void logMessage(std::string_view message) const;

  const std::string& LogPath() const { return m_logPath; }
  std::string PidPath() const;

 private:
  bool stopRaised();
  void idlePause();
  void checkUserStopped(const SchedulerState& stateManager);
  Status runChild(const std::string& argument);
  TimePoint now() const { return m_hooks.now(); }

  bool m_running = false;
  bool m_stopRaised = false;  // guarded by m_mutex
  std::mutex m_mutex;
  std::condition_variable m_stopCv;
  std::string m_exePath;
  std::string m_configDir;
  std::string m_logPath;
  bool m_userStopped = false;
  SchedulerHooks m_hooks;
};

// A scheduler for the per-user directory (.kel-varda below the working directory when the
// home directory is unavailable).
InternalScheduler NewInternalScheduler();

}  // namespace kv::tasks
