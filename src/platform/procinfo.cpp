#include "platform/procinfo.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/fs.hpp"

#ifdef __APPLE__
#include <libproc.h>
#include <sys/sysctl.h>
#endif

namespace kv::platform {

#ifdef __APPLE__

Result<ProcessInfo> InspectProcess(pid_t pid) {
  ProcessInfo info;
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(pid, path, sizeof path) <= 0) {
    return Error{fmt::format("inspect process {}: {}", pid, ErrnoText(errno))};
  }
  char resolved[PATH_MAX];
  info.executable = ::realpath(path, resolved) != nullptr ? resolved : path;

  // KERN_PROCARGS2: argc, the executable path, padding, then argc NUL-terminated arguments.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0) {
    return Error{fmt::format("inspect process {}: {}", pid, ErrnoText(errno))};
  }
  std::string buf(size, '\0');
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
    return Error{fmt::format("inspect process {}: {}", pid, ErrnoText(errno))};
  }
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  size_t pos = sizeof argc;
  pos = buf.find('\0', pos);
  while (pos < size && buf[pos] == '\0') ++pos;
  for (int i = 0; i < argc && pos < size; ++i) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos || end > size) end = size;
    info.args.emplace_back(buf.substr(pos, end - pos));
    pos = end + 1;
  }
  return info;
}

#else

Result<ProcessInfo> InspectProcess(pid_t pid) {
  if (pid <= 0) return Error{fmt::format("inspect process {}: invalid process id", pid)};
  ProcessInfo info;
  std::string exeLink = fmt::format("/proc/{}/exe", pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Error{fmt::format("inspect process {}: {}", pid, ErrnoText(errno))};
  info.executable.assign(buf, static_cast<size_t>(n));
  auto cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return Wrap(cmdline.error(), fmt::format("inspect process {}", pid));
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    info.args.emplace_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return info;
}

#endif

}  // namespace kv::platform
