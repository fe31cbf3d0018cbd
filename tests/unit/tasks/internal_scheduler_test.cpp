/*
 * Checks when the daily 03:00 run falls due, what a run logs and prints, and how the loop reacts
 * to the clock, the state file and a stop signal. NextRunTime is tested alone, from a table of
 * zones and instants. For the loop, a fixture supplies a temporary configuration directory, a
 * shell script as the executable, and hooks for the clock and the server probe. Loop tests prepare
 * the clock before starting the loop on its own thread, then wait for log text or clock reads and
 * stop the loop. Both threads share the fake clock and the server flag, so these are atomic. The
 * probe tests use real loopback sockets instead.
 */
#include "tasks/internal_scheduler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/localtime.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace kv::tasks {
namespace {

using kv::testing::slurp;
using kv::testing::spit;

namespace fs = std::filesystem;
using kv::testing::ScopedTimeZone;
using std::chrono::milliseconds;

// Text that does not parse marks the test as failed and yields the epoch, so the caller goes on
// with a defined value. The cast keeps the conversion valid even where TimePoint ticks are coarser
// than a nanosecond.
TimePoint at(const std::string& rfc3339) {
  auto i = platform::ParseRFC3339(rfc3339);
  EXPECT_TRUE(i.has_value()) << rfc3339;
  if (!i) return {};
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(i->seconds) + std::chrono::nanoseconds(i->nanos)));
}

// Floors to whole seconds and formats in the zone in force at the time of the call, so a
// ScopedTimeZone must still be alive.
std::string formatLocal(TimePoint t) {
  return platform::FormatRFC3339Local(
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Polls `pred` until it holds or a generous limit passes.
bool waitUntil(const std::function<bool()>& pred) {
  // The limit runs on the steady clock, so a change of the system time can neither shorten nor
  // extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the limit, so one that already holds returns at once without a
  // sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A time exactly at 03:00:00 is itself the answer, and one nanosecond later the next day is. Once
// today's 03:00 has passed, the expected result is that instant plus 24 hours, not the next 03:00
// on the wall. In New York 2025-11-01 03:00-04:00 is 07:00 UTC, and 24 hours later the clock shows
// 02:00-05:00.
TEST(NextRunTime, DailyAtThreeLocalTime) {
  // The New York cases need real daylight saving rules, so a missing zone database stops the test
  // here with a clear reason.
  ASSERT_TRUE(fs::exists("/usr/share/zoneinfo/America/New_York")) << "tzdata missing";
  struct Case {
    const char* zone;
    const char* now;
    const char* want;
  } cases[] = {
      {"UTC", "2025-03-01T02:59:58Z", "2025-03-01T03:00:00Z"},
      {"UTC", "2025-03-01T03:00:00Z", "2025-03-01T03:00:00Z"},
      {"UTC", "2025-03-01T03:00:00.000000001Z", "2025-03-02T03:00:00Z"},
      {"UTC", "2025-03-01T03:00:01Z", "2025-03-02T03:00:00Z"},
      {"UTC", "2025-12-31T23:59:59Z", "2026-01-01T03:00:00Z"},
      {"Asia/Shanghai", "2025-03-01T09:15:02+08:00", "2025-03-02T03:00:00+08:00"},
      // The local calendar day counts, not the UTC one.
      {"Asia/Shanghai", "2025-02-28T20:00:00Z", "2025-03-02T03:00:00+08:00"},
      {"Asia/Shanghai", "2025-02-28T18:00:00Z", "2025-03-01T03:00:00+08:00"},
      // Clocks go forward on 2025-03-09: 24 hours after the previous 03:00 is 04:00.
      {"America/New_York", "2025-03-08T03:00:05-05:00", "2025-03-09T04:00:00-04:00"},
      {"America/New_York", "2025-03-09T01:30:00-05:00", "2025-03-09T03:00:00-04:00"},
      {"America/New_York", "2025-03-09T04:00:00-04:00", "2025-03-10T03:00:00-04:00"},
      // Clocks go back on 2025-11-02: 02:00, and then that day's 03:00 still lies ahead.
      {"America/New_York", "2025-11-01T03:00:05-04:00", "2025-11-02T02:00:00-05:00"},
      {"America/New_York", "2025-11-02T02:00:00-05:00", "2025-11-02T03:00:00-05:00"},
      {"America/New_York", "2025-11-02T01:30:00-04:00", "2025-11-02T03:00:00-05:00"},
      {"America/New_York", "2025-11-02T01:30:00-05:00", "2025-11-02T03:00:00-05:00"},
      {"America/New_York", "2025-11-02T03:00:01-05:00", "2025-11-03T03:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.now);
    ScopedTimeZone tz(c.zone);
    TimePoint next = NextRunTime(at(c.now));
    // The text shows a wrong offset readably, but it is floored to seconds. The comparison of
    // instants below also catches a leftover fraction.
    EXPECT_EQ(formatLocal(next), c.want);
    EXPECT_EQ(next, at(c.want));
  }
}

// A wall clock the test sets; counts how often the scheduler looks at it.
class FakeClock {
 public:
  // Stored as a bare tick count because the test thread sets it while the loop thread reads it.
  void set(const std::string& rfc3339) { m_rep = at(rfc3339).time_since_epoch().count(); }
  TimePoint now() {
    ++m_calls;
    return TimePoint(TimePoint::duration(m_rep.load()));
  }
  long calls() const { return m_calls.load(); }

 private:
  std::atomic<TimePoint::rep> m_rep{0};
  std::atomic<long> m_calls{0};
};

// Runs RunDaemonLoop on a thread; raises the stop signal and joins when destroyed.
class LoopThread {
 public:
  explicit LoopThread(InternalScheduler& s)
      : m_scheduler(s), m_thread([this] {
          m_scheduler.RunDaemonLoop();
          // Set once the loop has returned. A thread's join has no time limit, so stopAndJoin
          // polls this flag first and joins when the end is certain.
          m_done = true;
        }) {}
  ~LoopThread() { stopAndJoin(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void stopAndJoin() {
    // Makes a second call harmless: after an explicit stopAndJoin the destructor finds nothing
    // left to join.
    if (!m_thread.joinable()) return;
    m_scheduler.Stop();
    if (!waitUntil([this] { return m_done.load(); })) {
      std::fprintf(stderr, "scheduler loop did not end after Stop\n");
      // A loop that ignores Stop would block join forever, and destroying a joinable thread ends
      // the process anyway, so the run ends here with a message.
      std::abort();
    }
    m_thread.join();
  }

 private:
  InternalScheduler& m_scheduler;
  std::atomic<bool> m_done{false};
  // Declared last because members are initialised in this order: the thread may run at once and
  // uses both the scheduler reference and m_done.
  std::thread m_thread;
};

class SchedulerTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Comes first, since the directories created next are derived from dir().
    TempDirTest::SetUp();
    fs::create_directories(configDir());
    fs::create_directories(appDir());
  }

  fs::path configDir() const { return dir() / "home" / ".kel-varda"; }
  fs::path appDir() const { return dir() / "app"; }
  fs::path exe() const { return appDir() / "kel-varda"; }
  fs::path logFile() const { return configDir() / "scheduler.log"; }
  std::string log() const { return slurp(logFile()); }

  // A stand-in for the executable: prints its argument and directory on standard output
  // and a line on standard error, and ends with the status chosen for that argument.
  void writeStandIn(int generateStatus, int startStatus) {
    std::string script = "#!/bin/sh\n";
    script += "echo \"stand-in $1 in $(pwd)\"\n";
    script += "echo \"stand-in $1 stderr\" >&2\n";
    script += "case \"$1\" in\n";
    script += "  generate-data) exit " + std::to_string(generateStatus) + " ;;\n";
    script += "  start-server) exit " + std::to_string(startStatus) + " ;;\n";
    // An argument other than the two commands ends with 99, so a misspelled command passed by the
    // scheduler shows up as a failure.
    script += "esac\nexit 99\n";
    spit(exe(), script);
    // The owner needs the execute bit, or the script could not be started as a program.
    fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // Replaced in one step, as the product writes it: the running loop never reads a
  // half-written file.
  void writeState(bool userStopped, bool scheduled) {
    auto ok = platform::ReplaceFileAtomic(
        (configDir() / "scheduler_state.json").string(),
        FormatState(State{userStopped, scheduled, std::nullopt, std::nullopt, std::nullopt}));
    // A fatal assertion in a helper leaves the helper, not the test that called it. The same holds
    // for letLoopRun and waitForLog.
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // The short periods let the loop turn quickly in real time while the fake clock stands still. A
  // test can pass a longer idle pause to check that Stop interrupts it.
  std::unique_ptr<InternalScheduler> makeScheduler(milliseconds idlePause = milliseconds(5)) {
    SchedulerHooks hooks;
    hooks.now = [this] { return m_clock.now(); };
    hooks.stateCheckPeriod = milliseconds(20);
    hooks.idlePause = idlePause;
    hooks.serverProbe = [this] { return m_serverUp.load(); };
    auto s = std::make_unique<InternalScheduler>(configDir().string(), std::move(hooks));
    // Sends generate-data and start-server to the script instead of a real program.
    s->SetExecutablePath(exe().string());
    return s;
  }

  // Lets the loop make at least `passes` more looks at the clock.
  void letLoopRun(long passes = 20) {
    // Counts from the present value, so looks made before this call do not shorten the wait.
    long start = m_clock.calls();
    ASSERT_TRUE(waitUntil([&] { return m_clock.calls() >= start + passes; }));
  }

  void waitForLog(const std::string& text) {
    ASSERT_TRUE(waitUntil([&] { return log().find(text) != std::string::npos; }))
        << "waiting for: " << text << "\nlog:\n"
        << log();
  }

  // With UTC as the local zone, an instant written as 03:00:00Z is the daily due time and the log
  // stamps have a fixed text.
  ScopedTimeZone m_tz{"UTC"};
  FakeClock m_clock;
  std::atomic<bool> m_serverUp{false};
};

// Takes the loop over one due time per case, from 02:59:59 to half a second past 03:00, and
// compares the complete log and standard output. A missing, extra or reordered line therefore
// fails the case.
TEST_F(SchedulerTest, DailyRunOutcomes) {
  // "@" stands for the stamp of the run, "{DIR}" for the scheduler's working directory, which
  // is where the daemon serves its catalogue from (the stand-in lives elsewhere).
  struct Case {
    const char* name;
    int generateStatus;
    // This is 1 in the two cases where the server step is to be skipped. A start by mistake would
    // then fail and change the expected text.
    int startStatus;
    bool serverUp;
    bool userStopped;
    bool scheduled;
    std::vector<std::string> body;
    std::string stdoutText;
  } cases[] = {
      {"rebuild and server start succeed",
       0,
       0,
       false,
       false,
       true,
       {"@=== 定时任务开始执行 ===", "@开始执行命令: generate-data", "@执行数据生成任务",
        "stand-in generate-data in {DIR}", "stand-in generate-data stderr", "@✅ 数据生成完成",
        "@开始执行命令: start-server", "@启动Web服务器...", "stand-in start-server in {DIR}",
        "stand-in start-server stderr", "@✅ 服务器启动完成"},
       "🔄 开始执行定时任务...\n✅ 定时任务执行完成\n"},
      {"rebuild fails: no server step",
       1,
       0,
       false,
       false,
       true,
       {"@=== 定时任务开始执行 ===", "@开始执行命令: generate-data", "@执行数据生成任务",
        "stand-in generate-data in {DIR}", "stand-in generate-data stderr",
        "@❌ 执行命令失败: 数据生成失败: exit status 1"},
       "🔄 开始执行定时任务...\n❌ 定时任务执行失败: 数据生成失败: exit status 1\n"},
      {"server start fails",
       0,
       1,
       false,
       false,
       true,
       {"@=== 定时任务开始执行 ===", "@开始执行命令: generate-data", "@执行数据生成任务",
        "stand-in generate-data in {DIR}", "stand-in generate-data stderr", "@✅ 数据生成完成",
        "@开始执行命令: start-server", "@启动Web服务器...", "stand-in start-server in {DIR}",
        "stand-in start-server stderr", "@❌ 启动服务器失败: 启动服务器失败: exit status 1"},
       "🔄 开始执行定时任务...\n❌ 服务器启动失败: 启动服务器失败: exit status 1\n"},
      {"server already answering",
       0,
       1,
       true,
       false,
       true,
       {"@=== 定时任务开始执行 ===", "@开始执行命令: generate-data", "@执行数据生成任务",
        "stand-in generate-data in {DIR}", "stand-in generate-data stderr", "@✅ 数据生成完成",
        "@开始执行命令: start-server", "@服务器已在运行，跳过启动", "@✅ 服务器启动完成"},
       "🔄 开始执行定时任务...\n✅ 定时任务执行完成\n"},
      {"user stopped the service",
       0,
       1,
       false,
       true,
       true,
       {"@=== 定时任务开始执行 ===", "@开始执行命令: generate-data", "@执行数据生成任务",
        "stand-in generate-data in {DIR}", "stand-in generate-data stderr", "@✅ 数据生成完成",
        "@开始执行命令: start-server", "@检测到用户手动停止了服务，跳过自动启动",
        "@✅ 服务器启动完成"},
       "🔄 开始执行定时任务...\n✅ 定时任务执行完成\n"},
      {"daily task switched off",
       0,
       0,
       false,
       false,
       false,
       {"@⏸️ 定时任务已关闭，跳过本次执行"},
       ""},
  };
  const std::string before = "[2025-03-01 02:59:59] ";
  // Stamps carry whole seconds, so a run at 03:00:00.5 is logged as 03:00:00.
  const std::string due = "[2025-03-01 03:00:00] ";
  const std::string workDirText = fs::canonical(fs::current_path()).string();
  // If both directories were the same, the {DIR} lines could not tell the scheduler's working
  // directory from the executable's folder.
  ASSERT_NE(workDirText, fs::canonical(appDir()).string());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole log is compared, so lines from the preceding case must be gone before the loop
    // starts.
    fs::remove(logFile());
    writeStandIn(c.generateStatus, c.startStatus);
    writeState(c.userStopped, c.scheduled);
    m_serverUp = c.serverUp;
    m_clock.set("2025-03-01T02:59:59Z");

    std::string want = before + "定时任务守护进程开始运行\n";
    // Stamped before the due time, because the loop is expected to read the switch while the clock
    // still shows 02:59:59.
    if (c.userStopped) want += before + "检测到用户停止了服务\n";
    std::string lastLine;
    for (std::string line : c.body) {
      if (auto pos = line.find("{DIR}"); pos != std::string::npos)
        line.replace(pos, 5, workDirText);
      if (line[0] == '@') line.replace(0, 1, due);
      want += line + "\n";
      // Keeps the final line with its newline, so that the wait below ends when the complete line
      // is in the file.
      lastLine = line + "\n";
    }
    want += due + "定时任务守护进程退出\n";

    auto scheduler = makeScheduler();
    ::testing::internal::CaptureStdout();
    {
      // The inner scope stops and joins the loop before output and log are read. The exit line is
      // part of the expected log and is written as the loop ends.
      LoopThread loop(*scheduler);
      waitForLog("定时任务守护进程开始运行");
      letLoopRun();  // the first next-run time is taken before 03:00
      // The switch must have been read before the run falls due.
      if (c.userStopped) waitForLog("检测到用户停止了服务");
      // Half a second in: a clock frozen at exactly 03:00:00.000 would make 03:00 due again.
      m_clock.set("2025-03-01T03:00:00.5Z");
      waitForLog(lastLine);
      // Gives the loop time to finish printing, and to start a second run if it wrongly took 03:00
      // as due again.
      letLoopRun();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdoutText);
    EXPECT_EQ(log(), want);
  }
}

// Moves one running loop through three days and counts runs after each step. The wake-up at 08:00
// must not shift the schedule: the next run comes at 03:00 the following day, not 24 hours after
// waking.
TEST_F(SchedulerTest, RunsOncePerDueTimeAsTheClockMoves) {
  writeStandIn(0, 0);
  writeState(false, true);
  m_serverUp = true;
  struct Step {
    const char* now;
    size_t runs;  // total runs once the loop has seen this time
  } steps[] = {
      {"2025-03-01T02:59:58Z", 0},
      {"2025-03-01T03:00:00.5Z", 1},
      {"2025-03-01T03:00:01Z", 1},
      {"2025-03-01T23:59:59Z", 1},
      // Asleep through the next 03:00: one run on waking, none more that day.
      {"2025-03-02T08:00:00Z", 2},
      {"2025-03-02T08:00:05Z", 2},
      {"2025-03-03T02:59:59Z", 2},
      {"2025-03-03T03:00:00.5Z", 3},
  };
  // Must precede the loop. From the clock's initial value, the epoch, the first due time would lie
  // in 1970 and the first step would already be past it.
  m_clock.set(steps[0].now);
  auto scheduler = makeScheduler();
  ::testing::internal::CaptureStdout();
  {
    LoopThread loop(*scheduler);
    for (const auto& s : steps) {
      SCOPED_TRACE(s.now);
      m_clock.set(s.now);
      // Waits for at least the expected number of finished runs. The extra turns and the exact
      // count that follow then expose a run too many.
      ASSERT_TRUE(waitUntil([&] { return count(log(), "✅ 服务器启动完成") >= s.runs; }));
      letLoopRun();
      EXPECT_EQ(count(log(), "=== 定时任务开始执行 ==="), s.runs);
    }
  }
  EXPECT_EQ(count(::testing::internal::GetCapturedStdout(), "✅ 定时任务执行完成\n"), 3U);
  // The late run is stamped with the time of waking, not with the 03:00 that was missed.
  EXPECT_EQ(count(log(), "[2025-03-02 08:00:00] === 定时任务开始执行 ==="), 1U);
}

// The clock rests at noon, so no run falls due and the log holds just the start, the two changes
// of the switch and the exit.
TEST_F(SchedulerTest, LogsChangesOfTheUserStoppedSwitch) {
  m_clock.set("2025-03-01T12:00:00Z");
  auto scheduler = makeScheduler();
  {
    LoopThread loop(*scheduler);
    waitForLog("定时任务守护进程开始运行");
    letLoopRun();  // no file: reads as not stopped, nothing to log
    writeState(true, true);
    waitForLog("检测到用户停止了服务");
    letLoopRun();
    writeState(true, false);  // another flag changed: not a change of this switch
    letLoopRun();
    writeState(false, false);
    waitForLog("检测到用户重新启动了服务");
    letLoopRun();
  }
  EXPECT_EQ(log(),
            "[2025-03-01 12:00:00] 定时任务守护进程开始运行\n"
            "[2025-03-01 12:00:00] 检测到用户停止了服务\n"
            "[2025-03-01 12:00:00] 检测到用户重新启动了服务\n"
            "[2025-03-01 12:00:00] 定时任务守护进程退出\n");
}

// With the clock at 02:00 no run is due. If Stop failed to end the one-hour pause, stopAndJoin
// would abort after its 60 seconds.
TEST_F(SchedulerTest, PidFileLivesWhileTheLoopRunsAndStopEndsAnIdlePause) {
  m_clock.set("2025-03-01T02:00:00Z");
  // An idle pause far longer than any test: only the stop signal can end it.
  auto scheduler = makeScheduler(std::chrono::hours(1));
  fs::path pidFile = configDir() / "scheduler.pid";
  EXPECT_EQ(scheduler->PidPath(), pidFile.string());
  {
    LoopThread loop(*scheduler);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(pidFile); }));
    // The file holds the bare process number, without a newline.
    EXPECT_EQ(slurp(pidFile), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(pidFile.c_str(), &st), 0);
    // The expected mode is 0644 less the bits in the process's umask. The umask can be read here
    // just by setting it, so the lambda sets 0 and puts the old value back at once.
    EXPECT_EQ(
        st.st_mode & 0777, 0644U & ~[] {
          mode_t m = ::umask(0);
          ::umask(m);
          return m;
        }());
    // Stops the loop explicitly; the destructor at the end of the scope then does nothing.
    loop.stopAndJoin();
  }
  EXPECT_FALSE(fs::exists(pidFile));
  EXPECT_EQ(log(),
            "[2025-03-01 02:00:00] 定时任务守护进程开始运行\n"
            "[2025-03-01 02:00:00] 定时任务守护进程退出\n");
}

TEST_F(SchedulerTest, WithoutTheDirectoryMessagesAreLostAndChildOutputDiscarded) {
  writeStandIn(0, 0);
  // Removes the directory that SetUp created, so that opening the log fails.
  fs::remove_all(configDir());
  m_clock.set("2025-03-01T03:00:00Z");
  auto scheduler = makeScheduler();
  ::testing::internal::CaptureStdout();
  auto st = scheduler->executeCommand("generate-data");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  std::string line =
      "❌ 无法打开日志文件: open " + logFile().string() + ": No such file or directory\n";
  EXPECT_EQ(out, line + line);
  EXPECT_FALSE(fs::exists(configDir()));
}

// A command is logged before its name is checked, so unknown names leave one line too. The error
// goes back to the caller and executeCommand adds no failure line of its own.
TEST_F(SchedulerTest, ExecuteCommandErrors) {
  writeStandIn(0, 0);
  m_clock.set("2025-03-01T03:00:00Z");
  struct Case {
    const char* name;
    std::string exePath;
    const char* command;
    std::string wantError;
    std::string wantLog;
  } cases[] = {
      {"unknown command runs nothing", exe().string(), "generate", "未知命令: generate",
       "[2025-03-01 03:00:00] 开始执行命令: generate\n"},
      {"names match exactly", exe().string(), "Generate-Data", "未知命令: Generate-Data",
       "[2025-03-01 03:00:00] 开始执行命令: Generate-Data\n"},
      {"missing executable", (appDir() / "missing").string(), "generate-data",
       "数据生成失败: fork/exec " + (appDir() / "missing").string() + ": No such file or directory",
       "[2025-03-01 03:00:00] 开始执行命令: generate-data\n"
       "[2025-03-01 03:00:00] 执行数据生成任务\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(logFile());
    auto scheduler = makeScheduler();
    // Replaces the path that makeScheduler has set.
    scheduler->SetExecutablePath(c.exePath);
    auto st = scheduler->executeCommand(c.command);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.wantError);
    EXPECT_EQ(log(), c.wantLog);
  }
}

TEST_F(SchedulerTest, ServerProbeWithoutConfigurationUsesTheDefaultAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Lets the fixed port be bound again while old connections to it are still winding down.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9999);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening is enough: the kernel completes connections from the queue, so nobody has to call
  // accept for the probe to succeed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "127.0.0.1:9999 is in use";
  }
  // Built without hooks, so the real probe runs instead of m_serverUp.
  InternalScheduler scheduler(configDir().string());
  bool running = scheduler.isServerRunning();
  ::close(fd);
  EXPECT_TRUE(running);
}

// The daily server step looks where the configuration says the server listens, as every
// other probe of the service does.
TEST_F(SchedulerTest, ServerProbeAsksTheConfiguredAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, which makes the system choose a free one. getsockname then reports which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  // The path is relative, so this is the configuration of the current working directory.
  spit("config/config.toml", kv::testing::ConfigText("127.0.0.1:" + std::to_string(port)));
  InternalScheduler scheduler(configDir().string());
  EXPECT_TRUE(scheduler.isServerRunning());
  ::close(fd);
  // The same object must notice that the listener has gone, so the first answer may not be
  // remembered.
  EXPECT_FALSE(scheduler.isServerRunning());
}

TEST_F(SchedulerTest, NewSchedulerUsesTheHomeDirectory) {
  auto scheduler = NewInternalScheduler();
  EXPECT_EQ(scheduler.LogPath(), logFile().string());
  EXPECT_EQ(scheduler.PidPath(), (configDir() / "scheduler.pid").string());
}

}  // namespace
}  // namespace kv::tasks
