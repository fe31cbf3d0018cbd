#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kv::platform {

// Where a child's standard output or standard error goes.
struct Output {
  enum class Kind { kInherit, kNull, kFd, kAppendFile };
  Kind kind = Kind::kInherit;
  int fd = -1;       // kFd: a descriptor the caller keeps open until Spawn returns
  std::string path;  // kAppendFile: opened for appending, created 0644 when missing

  static Output Inherit() { return {}; }
  static Output Null() { return {Kind::kNull, -1, {}}; }
  static Output ToFd(int fd) { return {Kind::kFd, fd, {}}; }
  static Output AppendTo(std::string path) { return {Kind::kAppendFile, -1, std::move(path)}; }
};

struct SpawnOptions {
  std::string cwd;               // working directory of the child; empty: ours
  bool nullStdin = false;        // standard input from the null device instead of ours
  Output stdoutTo;               // standard output; inherited by default
  Output stderrTo;               // standard error; inherited by default
  bool newProcessGroup = false;  // the child leads a process group of its own
  bool searchPath = false;       // look `program` up on PATH when it has no slash
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // non-zero when a signal ended the child

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status N" or "signal N".
  std::string Text() const;
};

// A started child process. Move-only; a child neither waited for nor detached is killed
// (SIGKILL) and reaped when its owner is destroyed.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return m_pid; }
  // Waits for the child to end (EINTR retried). Fails with "wait: reason".
  Result<ExitStatus> Wait();
  // Leaves the child running on its own; it is no longer owned. Its exit status is collected
  // by ReapDetachedChildren, so a long-lived parent keeps no finished child in the table.
  void Detach();

 private:
  friend Result<Child> Spawn(const std::string&, const std::vector<std::string>&,
                             const SpawnOptions&);
  explicit Child(pid_t pid) : m_pid(pid) {}
  void reset();

  pid_t m_pid = -1;
};

// Starts `program` with `args` (argv[0] is `program`), the caller's environment, a clean
// signal mask and default signal dispositions. The child inherits only descriptors 0, 1
// and 2. Fails with "fork/exec PROGRAM: reason" (a missing program, a bad working
// directory) or "open PATH: reason" for an output file.
Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options = {});

// Collects, without waiting, the exit status of every detached child that has ended.
void ReapDetachedChildren();

// This process's id.
int CurrentProcessId();

// The real user id this process runs as: whose processes it may signal.
unsigned CurrentUserId();

// Ends this process with `status` after flushing standard output and standard error; no
// destructors run, so threads still at work meet no torn-down objects.
[[noreturn]] void ExitProcess(int status);

// Spawns and waits. Fails with Spawn's errors, or "exit status N" / "signal N" when the
// child did not end with status 0.
Status Run(const std::string& program, const std::vector<std::string>& args,
           const SpawnOptions& options = {});

}  // namespace kv::platform

namespace kv::platform {

// What a tool printed, standard output and standard error together, and how it ended.
struct Captured {
  ExitStatus status;
  std::string output;
  bool timedOut = false;  // the time limit ran out; the child was killed
};

// Runs `program` (looked up on PATH when it has no slash) with standard input from the null
// device, captures both output streams and waits for it. With a non-zero `timeout`, a child
// still running when it runs out is killed (SIGKILL) and reaped, and `timedOut` is set.
// Fails with Spawn's errors or "read: reason".
Result<Captured> RunCaptured(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout = {});

// The path of the first executable regular file called `name` in the directories of PATH;
// nullopt when there is none (an empty PATH element is the working directory).
std::optional<std::string> FindExecutable(const std::string& name);

// Sends `signal` to process `pid`. Fails with "kill PID: reason".
Status SignalProcess(pid_t pid, int signal);

}  // namespace kv::platform
