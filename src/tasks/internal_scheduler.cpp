#include "tasks/internal_scheduler.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/localtime.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "tasks/service_facts.hpp"

namespace kv::tasks {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kDailyHour = 3;

// The daemon's standard output may be a file; flush so each message lands when it happens.
void say(std::string_view text) {
  fmt::print("{}", text);
  std::fflush(stdout);
}

}  // namespace

TimePoint NextRunTime(TimePoint now) {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = kDailyHour;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let the zone rules decide the offset of 03:00 on that day
  TimePoint candidate = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  if (now > candidate) return candidate + std::chrono::hours(24);
  return candidate;
}

InternalScheduler::InternalScheduler(std::string configDir, SchedulerHooks hooks)
    : m_configDir(std::move(configDir)),
      m_logPath(platform::JoinPath(m_configDir, "scheduler.log")),
      m_hooks(std::move(hooks)) {
  if (!m_hooks.now) m_hooks.now = [] { return std::chrono::system_clock::now(); };
}

InternalScheduler NewInternalScheduler() { return InternalScheduler(platform::UserDataDir()); }

std::string InternalScheduler::PidPath() const { return PidFilePath(m_configDir); }

void InternalScheduler::Stop() {
  std::lock_guard lock(m_mutex);
  m_stopRaised = true;
  m_stopCv.notify_all();
}

bool InternalScheduler::stopRaised() {
  std::lock_guard lock(m_mutex);
  return m_stopRaised;
}

void InternalScheduler::idlePause() {
  std::unique_lock lock(m_mutex);
  m_stopCv.wait_for(lock, m_hooks.idlePause, [this] { return m_stopRaised; });
}

void InternalScheduler::RunDaemonLoop() {
  logMessage("定时任务守护进程开始运行");
  std::string pidPath = PidPath();
  // Nothing reads the pid file; failing to write or remove it must not stop the timer.
  (void)platform::ReplaceFileAtomic(pidPath, std::to_string(platform::CurrentProcessId()), 0644);
  {
    std::lock_guard lock(m_mutex);
    m_running = true;
  }
  runScheduler();
  (void)platform::RemoveFile(pidPath);
  logMessage("定时任务守护进程退出");
}

void InternalScheduler::runScheduler() {
  SchedulerState stateManager(m_configDir);
  TimePoint nextRun = GetNextRunTime();
  const auto period = m_hooks.stateCheckPeriod;
  auto nextTick = SteadyClock::now() + period;

  while (m_running) {
    if (stopRaised()) return;

    if (auto steadyNow = SteadyClock::now(); steadyNow >= nextTick) {
      // A ticker with room for one tick: after a long run one tick is taken at once and the
      // ones missed meanwhile are dropped, keeping the ticker's phase.
      while (nextTick <= steadyNow) nextTick += period;
      checkUserStopped(stateManager);
      continue;
    }

    if (now() < nextRun) {
      idlePause();
      continue;
    }
    if (!m_running) return;
    // The menu's switch decides at the moment the run falls due, so turning it off late in
    // the evening still cancels that night's run.
    if (stateManager.IsScheduled()) {
      executeScheduledTask();
    } else {
      logMessage("⏸️ 定时任务已关闭，跳过本次执行");
    }
    nextRun = GetNextRunTime();
  }
}

void InternalScheduler::checkUserStopped(const SchedulerState& stateManager) {
  auto stopped = stateManager.GetUserStopped();
  if (!stopped) return;
  bool current;
  {
    std::lock_guard lock(m_mutex);
    current = m_userStopped;
    m_userStopped = *stopped;
  }
  if (current == *stopped) return;
  logMessage(*stopped ? "检测到用户停止了服务" : "检测到用户重新启动了服务");
}

TimePoint InternalScheduler::GetNextRunTime() const { return NextRunTime(now()); }

void InternalScheduler::executeScheduledTask() {
  say("🔄 开始执行定时任务...\n");
  logMessage("=== 定时任务开始执行 ===");

  if (auto ok = executeCommand("generate-data"); !ok) {
    logMessage(fmt::format("❌ 执行命令失败: {}", ok.error().message));
    say(fmt::format("❌ 定时任务执行失败: {}\n", ok.error().message));
    return;
  }
  logMessage("✅ 数据生成完成");

  if (auto ok = executeCommand("start-server"); !ok) {
    logMessage(fmt::format("❌ 启动服务器失败: {}", ok.error().message));
    say(fmt::format("❌ 服务器启动失败: {}\n", ok.error().message));
    return;
  }
  logMessage("✅ 服务器启动完成");
  say("✅ 定时任务执行完成\n");
}

Status InternalScheduler::executeCommand(std::string_view command) {
  logMessage(fmt::format("开始执行命令: {}", command));
  if (command == "generate-data") {
    logMessage("执行数据生成任务");
    if (auto ok = runChild("generate-data"); !ok) return Wrap(ok.error(), "数据生成失败");
    return {};
  }
  if (command == "start-server") {
    if (m_userStopped) {
      logMessage("检测到用户手动停止了服务，跳过自动启动");
      return {};
    }
    if (isServerRunning()) {
      logMessage("服务器已在运行，跳过启动");
      return {};
    }
    logMessage("启动Web服务器...");
    if (auto ok = runChild("start-server"); !ok) return Wrap(ok.error(), "启动服务器失败");
    return {};
  }
  return Error{fmt::format("未知命令: {}", command)};
}

Status InternalScheduler::runChild(const std::string& argument) {
  // The child's output stands in the log between our own lines. Without a log it is
  // discarded rather than mixed into the daemon's output.
  // The child runs in our own working directory: that is where the daemon reads
  // config/config.toml and serves data/list.json from, wherever the executable lives.
  auto log = platform::OpenAppend(m_logPath);
  platform::SpawnOptions options;
  options.nullStdin = true;
  options.stdoutTo = log ? platform::Output::ToFd(log->get()) : platform::Output::Null();
  options.stderrTo = options.stdoutTo;
  return platform::Run(m_exePath, {argument}, options);
}

bool InternalScheduler::isServerRunning() const {
  if (m_hooks.serverProbe) return m_hooks.serverProbe();
  return ServiceAnswers(CurrentEndpoint());
}

void InternalScheduler::logMessage(std::string_view message) const {
  std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now()));
  std::string line = fmt::format("[{}] {}\n", platform::FormatLocalStamp(t), message);
  auto fd = platform::OpenAppend(m_logPath);
  if (!fd) {
    say(fmt::format("❌ 无法打开日志文件: {}\n", fd.error().message));
    return;
  }
  (void)platform::WriteAll(fd->get(), line);
}

}  // namespace kv::tasks
