#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/fs.hpp"

#ifdef __APPLE__
#include <Availability.h>
#include <crt_externs.h>
#define KV_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;  // NOLINT(readability-redundant-declaration)
#define KV_ENVIRON environ
#endif

namespace kv::platform {
namespace {

// The child's working directory. macOS 26 has the standard name and deprecates the old one;
// older macOS and glibc have only the old one.
int addChdir(posix_spawn_file_actions_t* actions, const char* dir) {
#if defined(__APPLE__) && defined(__MAC_OS_X_VERSION_MIN_REQUIRED) && \
    __MAC_OS_X_VERSION_MIN_REQUIRED >= 260000
  return posix_spawn_file_actions_addchdir(actions, dir);
#else
  return posix_spawn_file_actions_addchdir_np(actions, dir);
#endif
}

Error spawnError(const std::string& program, int err) {
  return Error{fmt::format("fork/exec {}: {}", program, ErrnoText(err))};
}

// Holds the attribute and file-action objects of one spawn and destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same spawn objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Descriptors opened for one spawn; they only need to live until posix_spawn returns.
class OpenedFiles {
 public:
  // Gives the descriptor to duplicate onto the stream, or -1 to leave the stream as it is. Files
  // opened here stay owned by m_files; a kFd descriptor stays the caller's.
  Result<int> resolve(const Output& out) {
    switch (out.kind) {
      case Output::Kind::kInherit:
        return -1;
      case Output::Kind::kFd:
        return out.fd;
      case Output::Kind::kNull:
        return openOnce("/dev/null", O_WRONLY);
      case Output::Kind::kAppendFile:
        return openOnce(out.path, O_WRONLY | O_CREAT | O_APPEND);
    }
    return -1;
  }
  Result<int> nullInput() { return openOnce("/dev/null", O_RDONLY, "<in>"); }

 private:
  // Output and error sent to the same file share one descriptor, as a shell's 2>&1 would.
  Result<int> openOnce(const std::string& path, int flags, std::string_view tag = "") {
    // The tag keeps the read-only null device ("<in>/dev/null") apart from the write-only one
    // ("/dev/null"); with one key, input and output would share a descriptor opened for the wrong
    // direction.
    std::string key = std::string(tag) + path;
    for (auto& [k, fd] : m_files) {
      if (k == key) return fd.get();
    }
    auto fd = OpenFile(path, flags, 0644);
    if (!fd) return fd.error();
    int raw = fd->get();
    m_files.emplace_back(std::move(key), std::move(*fd));
    return raw;
  }
  std::vector<std::pair<std::string, UniqueFd>> m_files;
};

}  // namespace

std::string ExitStatus::Text() const {
  if (signal != 0) return fmt::format("signal {}", signal);
  return fmt::format("exit status {}", code);
}

// The source drops to -1, so only one object ever kills or reaps the process.
Child::Child(Child&& other) noexcept : m_pid(other.m_pid) { other.m_pid = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before the new one is taken over.
    reset();
    m_pid = other.m_pid;
    other.m_pid = -1;
  }
  return *this;
}

Child::~Child() { reset(); }

namespace {

// Guards g_detached, which Detach and ReapDetachedChildren may touch from different threads.
std::mutex g_detachedMutex;
std::vector<pid_t> g_detached;

}  // namespace

void Child::Detach() {
  if (m_pid > 0) {
    std::lock_guard lock(g_detachedMutex);
    g_detached.push_back(m_pid);
  }
  m_pid = -1;
}

void ReapDetachedChildren() {
  std::lock_guard lock(g_detachedMutex);
  std::erase_if(g_detached, [](pid_t pid) {
    // With WNOHANG a child still running gives 0, so its id stays in the list for the next call.
    pid_t rc;
    do {
      rc = ::waitpid(pid, nullptr, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    // Ended and collected, or no longer ours to collect.
    return rc == pid || rc < 0;
  });
}

void Child::reset() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  // Blocks until the child is collected; the SIGKILL sent first keeps this wait short.
  while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

Result<ExitStatus> Child::Wait() {
  if (m_pid <= 0) return Error{"wait: no child to wait for"};
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(m_pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    // Ownership ends on failure too, as below on success: a second Wait reports an error, and the
    // destructor cannot signal an id the system may have given to another process.
    m_pid = -1;
    return Error{fmt::format("wait: {}", ErrnoText(err))};
  }
  m_pid = -1;
  ExitStatus out;
  // A child that calls exit(3) gives code 3 and signal 0; one ended by SIGKILL gives signal 9 and
  // code 0, which is why Success checks both.
  if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  }
  return out;
}

Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args,
                    const SpawnOptions& options) {
  SpawnSetup setup;
  OpenedFiles files;

  // The daemon may block or ignore signals for its own purposes; its children must not
  // inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }

  if (options.nullStdin) {
    auto fd = files.nullInput();
    if (!fd) return fd.error();
    posix_spawn_file_actions_adddup2(&setup.actions, *fd, STDIN_FILENO);
  }
  auto out = files.resolve(options.stdoutTo);
  if (!out) return out.error();
  auto err = files.resolve(options.stderrTo);
  if (!err) return err.error();
  if (*out >= 0) posix_spawn_file_actions_adddup2(&setup.actions, *out, STDOUT_FILENO);
  if (*err >= 0) posix_spawn_file_actions_adddup2(&setup.actions, *err, STDERR_FILENO);
  if (!options.cwd.empty()) {
    addChdir(&setup.actions, options.cwd.c_str());
  }
  // Not every descriptor of ours is close-on-exec (Asio's sockets are not): a child that kept
  // the daemon's listening socket would hold the port after the daemon ends. So the child
  // gets 0, 1 and 2 and nothing else, whatever flags the rest carry.
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // A redirected stream is kept by its dup2; one of ours passes on only when it is open.
  const bool redirected[] = {options.nullStdin, *out >= 0, *err >= 0};
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!redirected[fd] && ::fcntl(fd, F_GETFD) != -1) {
      posix_spawn_file_actions_addinherit_np(&setup.actions, fd);
    }
  }
#else
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = options.searchPath ? ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr,
                                               argv.data(), KV_ENVIRON)
                              : ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr,
                                              argv.data(), KV_ENVIRON);
  if (rc != 0) return spawnError(program, rc);
  return Child(pid);
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

unsigned CurrentUserId() { return static_cast<unsigned>(::getuid()); }

void ExitProcess(int status) {
  // _Exit need not write out buffered stdio output, so it is flushed by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Status Run(const std::string& program, const std::vector<std::string>& args,
           const SpawnOptions& options) {
  auto child = Spawn(program, args, options);
  if (!child) return child.error();
  auto status = child->Wait();
  if (!status) return status.error();
  if (!status->Success()) return Error{status->Text()};
  return {};
}

}  // namespace kv::platform

namespace kv::platform {

Result<Captured> RunCaptured(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) != 0) return Error{fmt::format("pipe: {}", ErrnoText(errno))};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  // Setting close-on-exec at creation leaves no gap in which another thread could start a program
  // that inherits the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error{fmt::format("pipe: {}", ErrnoText(errno))};
#endif
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);

  SpawnOptions opts;
  opts.nullStdin = true;
  opts.stdoutTo = Output::ToFd(writeEnd.get());
  opts.stderrTo = Output::ToFd(writeEnd.get());
  opts.searchPath = true;
  KV_TRY_ASSIGN(Child child, Spawn(program, args, opts));
  // Our copy of the write end has to go, or the read below would never see the end of the output.
  writeEnd = UniqueFd();

  using SteadyClock = std::chrono::steady_clock;
  const bool limited = timeout.count() > 0;
  const auto deadline = SteadyClock::now() + timeout;
  Captured out;
  char chunk[4096];
  for (;;) {
    int wait = -1;
    if (limited) {
      // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and spin until
      // the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) {
        out.timedOut = true;
        break;
      }
      wait = static_cast<int>(left.count());
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("read: {}", ErrnoText(errno))};
    }
    // Nothing arrived in time; the next pass finds the deadline reached and sets timedOut.
    if (rc == 0) continue;
    ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error{fmt::format("read: {}", ErrnoText(errno))};
    }
    // End of output comes once every copy of the write end is closed, including those held by the
    // child's own descendants.
    if (n == 0) break;
    out.output.append(chunk, static_cast<std::size_t>(n));
  }
  if (out.timedOut) {
    // Destroying an unwaited child kills and reaps it.
    child = Child();
    // The kill discards the real wait status, so the signal is filled in by hand.
    out.status.signal = SIGKILL;
    return out;
  }
  KV_TRY_ASSIGN(out.status, child.Wait());
  return out;
}

std::optional<std::string> FindExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* env = std::getenv("PATH");
  // The fallback is for an unset PATH only; a PATH set to "" is one empty element and searches the
  // working directory.
  std::string_view path = env != nullptr ? env : "/usr/bin:/bin";
  for (;;) {
    // With PATH "/a::/b" and name "x" the candidates are "/a/x", "./x" and "/b/x", in that order.
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // Directories pass the X_OK test as well, so the regular-file check rules them out.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Status SignalProcess(pid_t pid, int signal) {
  // As kill defines it, signal 0 only checks that the process can be signalled, and a negative pid
  // addresses a process group.
  if (::kill(pid, signal) != 0) {
    return Error{fmt::format("kill {}: {}", pid, ErrnoText(errno))};
  }
  return {};
}

}  // namespace kv::platform
