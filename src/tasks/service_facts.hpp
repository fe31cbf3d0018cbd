#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kv::tasks {

// What the rest of the system knows about the background service, kept in one place: where
// it answers, how it shows in the process table, its files in the per-user directory and how
// it is started. (The addresses under which other devices reach it are the share protocol's.)

// How the daemon shows in the process table: the executable run with the argument "daemon",
// so its command line holds this text (searched for among this user's processes).
inline constexpr const char* kDaemonCommandPattern = "kel-varda daemon";

// Where the service answers this machine: the configured listen address (a wildcard or empty
// host is localhost) and the health record below the base path.
struct ServiceEndpoint {
  std::string Host = config::kDefaultListenHost;
  int Port = config::kDefaultListenPort;
  std::string HealthPath = "/health";

  // "http://HOST:PORT" ("http://[v6]:PORT" for an IPv6 literal), the address shown to the user.
  std::string URL() const;
};

// The endpoint for a loaded configuration; the default localhost:9999 and /health without
// one or when its listen address does not parse.
ServiceEndpoint EndpointFor(const config::Config* cfg);

// EndpointFor the configuration as it loads now.
ServiceEndpoint CurrentEndpoint();

// True when something accepts a TCP connection at the endpoint within 1 second.
bool ServiceAnswers(const ServiceEndpoint& endpoint);

// True for a kel-varda daemon's command line: the program's name (last element of the first
// word) holds "kel-varda" and the first argument is exactly "daemon".
bool IsDaemonCommandLine(const std::vector<std::string>& args);

// The kel-varda daemons among this user's processes whose full command line holds `pattern`
// (as pgrep -U UID -f finds them), this process never among them. Nothing found on any
// failure.
std::vector<int> FindDaemonProcesses(const std::string& pattern);

// Sends SIGTERM to each of FindDaemonProcesses(pattern); gives how many were signalled.
int TerminateDaemons(const std::string& pattern);

// Signals this user's daemons: those whose command line holds "kel-varda daemon", or when
// there is none, the kel-varda daemons among the processes mentioning "kel-varda". Gives how
// many were signalled.
int TerminateAllDaemons();

// True when what listens on the endpoint's port is, as far as the system shows, only other
// users' sockets: their service, not this user's. False where owners cannot be seen.
bool AnotherUsersListener(const ServiceEndpoint& endpoint);

// The one test of "the daemon runs": the endpoint answers within 1 second and its listener
// is not AnotherUsersListener, or a command line of this user's processes holds
// "kel-varda daemon" (pgrep -U UID -f), or a kel-varda daemon is among this user's processes
// mentioning "kel-varda". Other users' processes never count. A process-table tool that
// fails or hangs finds nothing.
bool IsDaemonRunning(const ServiceEndpoint& endpoint);

// IsDaemonRunning at the current endpoint.
bool IsDaemonRunning();

// The scheduler's pid file and the daemon's log in the per-user directory `dataDir`, and in
// this user's.
std::string PidFilePath(std::string_view dataDir);
std::string PidFilePath();
std::string DaemonLogPath(std::string_view dataDir);
std::string DaemonLogPath();

// The pid in this user's pid file when that process is a daemon of this very executable;
// nullopt otherwise.
std::optional<pid_t> RunningDaemonPid();

// Starts this executable as "daemon" in the background: a process group of its own (a Ctrl-C
// typed where it was started does not reach it), standard input from the null device, output
// shared with ours, never waited for. Fails with "获取程序路径失败: ..." or "启动daemon失败: ...".
Status LaunchDaemon();

}  // namespace kv::tasks
