#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

using kv::testing::slurp;

namespace fs = std::filesystem;

class ProcessTest : public kv::testing::TempDirTest {
 protected:
  fs::path out() const { return dir() / "out.txt"; }
};

TEST_F(ProcessTest, RunReportsHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool searchPath;
    const char* wantError;  // nullptr: success
  } cases[] = {
      {"status 0", "/bin/sh", {"-c", "exit 0"}, false, nullptr},
      {"status 3", "/bin/sh", {"-c", "exit 3"}, false, "exit status 3"},
      {"killed", "/bin/sh", {"-c", "kill -9 $$"}, false, "signal 9"},
      {"missing program",
       "/nonexistent/prog",
       {},
       false,
       "fork/exec /nonexistent/prog: No such file or directory"},
      {"bare name without search",
       "sh",
       {"-c", "exit 0"},
       false,
       "fork/exec sh: No such file or directory"},
      {"bare name on PATH", "sh", {"-c", "exit 0"}, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions opts;
    opts.searchPath = c.searchPath;
    auto st = platform::Run(c.program, c.args, opts);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.wantError);
    }
  }
}

TEST_F(ProcessTest, WaitGivesCodeAndSignal) {
  auto child = Spawn("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(child) << child.error().message;
  auto st = child->Wait();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(st->signal, 0);
  EXPECT_EQ(st->Text(), "exit status 7");
  auto again = child->Wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "wait: no child to wait for");
}

TEST_F(ProcessTest, AppendsOutputAndErrorToOneFileInTheGivenDirectory) {
  ::umask(022);
  fs::create_directories(dir() / "cwd");
  std::ofstream(out()) << "before\n";
  SpawnOptions opts;
  opts.cwd = (dir() / "cwd").string();
  opts.stdoutTo = Output::AppendTo(out().string());
  opts.stderrTo = Output::AppendTo(out().string());
  auto st = platform::Run("/bin/sh", {"-c", "echo out; pwd; echo err >&2; echo out2"}, opts);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(slurp(out()),
            "before\nout\n" + fs::canonical(dir() / "cwd").string() + "\nerr\nout2\n");

  // A file that does not exist yet is created 0644.
  fs::path fresh = dir() / "fresh.log";
  opts.stdoutTo = Output::AppendTo(fresh.string());
  opts.stderrTo = Output::Null();
  ASSERT_TRUE(platform::Run("/bin/sh", {"-c", "echo hi; echo dropped >&2"}, opts));
  EXPECT_EQ(slurp(fresh), "hi\n");
  struct stat st2 {};
  ASSERT_EQ(::stat(fresh.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_mode & 07777, 0644U);
}

TEST_F(ProcessTest, ReportsUnopenableOutputAndBadDirectory) {
  SpawnOptions opts;
  opts.stdoutTo = Output::AppendTo("/nonexistent/dir/log");
  auto st = platform::Run("/bin/sh", {"-c", "exit 0"}, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open /nonexistent/dir/log: No such file or directory");

  SpawnOptions badCwd;
  badCwd.cwd = "/nonexistent/dir";
  st = platform::Run("/bin/sh", {"-c", "exit 0"}, badCwd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "fork/exec /bin/sh: No such file or directory");
}

TEST_F(ProcessTest, ChildSeesNullInputAndOnlyStandardDescriptors) {
  auto log = OpenAppend(out().string());
  ASSERT_TRUE(log) << log.error().message;
  ASSERT_GT(log->get(), 2);
  SpawnOptions opts;
  opts.nullStdin = true;
  opts.stdoutTo = Output::ToFd(log->get());
  opts.stderrTo = Output::ToFd(log->get());
  // cat ends at once on the null device; the parent's copy of the log descriptor must not
  // be open in the child under its own number.
  std::string script = "cat; echo cat-done; if [ -e /dev/fd/" + std::to_string(log->get()) +
                       " ]; then echo leaked; else echo closed; fi";
  ASSERT_TRUE(platform::Run("/bin/sh", {"-c", script}, opts));
  EXPECT_EQ(slurp(out()), "cat-done\nclosed\n");
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Descriptors opened without close-on-exec, as a listening socket of the server is: the
  // child must not see any of them, whatever their number.
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  ASSERT_GE(plain.get(), 3);
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(sock.get(), 3);
  UniqueFd high(::dup2(plain.get(), 200));
  ASSERT_EQ(high.get(), 200);
  for (int fd : {plain.get(), sock.get(), high.get()}) {
    ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }

  SpawnOptions opts;
  opts.stdoutTo = Output::AppendTo(out().string());
  std::string script;
  for (int fd : {plain.get(), sock.get(), high.get()}) {
    script +=
        fmt::format("if [ -e /dev/fd/{0} ]; then echo {0} open; else echo {0} closed; fi; ", fd);
  }
  // The redirected output itself stays open as descriptor 1.
  script += "[ -e /dev/fd/1 ] && echo 1 open";
  ASSERT_TRUE(platform::Run("/bin/sh", {"-c", script}, opts));
  EXPECT_EQ(slurp(out()),
            fmt::format("{0} closed\n{1} closed\n200 closed\n1 open\n", plain.get(), sock.get()));
}

#ifdef __linux__
TEST_F(ProcessTest, ChildStartsWithCleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldUsr2 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &oldUsr2), 0);

  SpawnOptions opts;
  opts.stdoutTo = Output::AppendTo(out().string());
  auto st = platform::Run("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, opts);

  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().message;
  std::istringstream lines(slurp(out()));
  std::string blockedLine, ignoredLine;
  std::getline(lines, blockedLine);
  std::getline(lines, ignoredLine);
  EXPECT_EQ(blockedLine, "SigBlk:\t0000000000000000");
  ASSERT_EQ(ignoredLine.rfind("SigIgn:\t", 0), 0U) << ignoredLine;
  // glibc keeps its two internal signals (32 and 33) ignored across the spawn; they are
  // not nameable in a sigset_t and every glibc program reinstalls them at start.
  std::uint64_t ignored = std::stoull(ignoredLine.substr(8), nullptr, 16);
  ignored &= ~((std::uint64_t{1} << 31) | (std::uint64_t{1} << 32));
  EXPECT_EQ(ignored, 0U) << ignoredLine;
}
#endif

TEST_F(ProcessTest, NewProcessGroupAndKillOnDestruction) {
  pid_t pid;
  {
    SpawnOptions opts;
    opts.newProcessGroup = true;
    auto child = Spawn("/bin/sleep", {"300"}, opts);
    ASSERT_TRUE(child) << child.error().message;
    pid = child->Pid();
    EXPECT_EQ(::getpgid(pid), pid);

    auto sameGroup = Spawn("/bin/sleep", {"300"});
    ASSERT_TRUE(sameGroup) << sameGroup.error().message;
    EXPECT_EQ(::getpgid(sameGroup->Pid()), ::getpgrp());
  }
  // Killed and reaped: the id no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ProcessTest, RunCapturedCollectsBothStreamsAndTheStatus) {
  auto got = RunCaptured("sh", {"-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->output, "out\nerr\n");
  EXPECT_EQ(got->status.code, 4);
  EXPECT_FALSE(got->timedOut);

  auto missing = RunCaptured("kv-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "fork/exec kv-no-such-tool: No such file or directory");
}

TEST_F(ProcessTest, RunCapturedKillsAChildThatOutlivesItsTimeLimit) {
  auto got = RunCaptured("sh", {"-c", "echo started; exec sleep 300"}, std::chrono::seconds(2));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->timedOut);
  EXPECT_EQ(got->output, "started\n");
  EXPECT_FALSE(got->status.Success());
}

TEST_F(ProcessTest, FindExecutableSearchesPathInOrder) {
  fs::create_directories(dir() / "a");
  fs::create_directories(dir() / "b");
  auto make = [](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  make(dir() / "a" / "tool", fs::perms::owner_read);  // not executable: skipped
  make(dir() / "b" / "tool", fs::perms::owner_all);
  fs::create_directories(dir() / "a" / "dirtool");  // a directory is no program
  const char* old = std::getenv("PATH");
  std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", ((dir() / "a").string() + ":" + (dir() / "b").string()).c_str(), 1);
  auto found = FindExecutable("tool");
  auto dirTool = FindExecutable("dirtool");
  auto none = FindExecutable("nothing");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (dir() / "b" / "tool").string());
  EXPECT_FALSE(dirTool.has_value());
  EXPECT_FALSE(none.has_value());
}

TEST_F(ProcessTest, DetachedChildrenAreCollectedOnceEnded) {
  auto child = Spawn("/bin/sh", {"-c", "exit 0"});
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = child->Pid();
  child->Detach();
  // Until collected, an ended child stays in the process table as a zombie.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    ReapDetachedChildren();
    gone = ::kill(pid, 0) == -1 && errno == ESRCH;
    if (!gone) ::usleep(25'000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kv::platform
