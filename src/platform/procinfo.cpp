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

std::vector<unsigned> ListenerOwnersIn(std::string_view table, int port) {
  constexpr std::string_view kListen = "0A";
  std::vector<unsigned> owners;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string_view> fields;
    while (fields.size() < 8) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      auto end = line.find(' ');
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    if (fields.size() < 8 || fields[3] != kListen) continue;
    std::string_view local = fields[1];
    auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned long localPort = 0;
    unsigned long uid = 0;
    const std::string portText(local.substr(colon + 1));
    const std::string uidText(fields[7]);
    char* endPtr = nullptr;
    localPort = std::strtoul(portText.c_str(), &endPtr, 16);
    if (portText.empty() || *endPtr != '\0') continue;
    uid = std::strtoul(uidText.c_str(), &endPtr, 10);
    if (uidText.empty() || *endPtr != '\0') continue;
    if (localPort == static_cast<unsigned long>(port)) owners.push_back(static_cast<unsigned>(uid));
  }
  return owners;
}

#ifdef __APPLE__

// macOS shows an unprivileged process no other user's sockets: the owner stays unknown.
std::optional<std::vector<unsigned>> ListenerOwners(int /*port*/) { return std::nullopt; }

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

std::optional<std::vector<unsigned>> ListenerOwners(int port) {
  std::optional<std::vector<unsigned>> owners;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = ReadFile(table);
    if (!text) continue;  // a system without IPv6 has no tcp6
    if (!owners) owners.emplace();
    for (unsigned uid : ListenerOwnersIn(*text, port)) owners->push_back(uid);
  }
  return owners;
}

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
