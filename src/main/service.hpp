#pragma once

#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kv::app {

// The background service as seen from outside: every operation looks at the port, the
// process table, the state file and the auto-start setting afresh. The menu handlers print
// their own lines.

// True when the daemon runs: localhost:9999 answers within 1 second, or a process's command
// line holds "kel-varda daemon" (pgrep -f), or the command lines of the processes other than
// this one that mention "kel-varda" (ps -o command) hold "daemon".
bool isDaemonRunning();

// True for a kel-varda daemon's command line: the program's name (last element of the first
// word) holds "kel-varda" and the first argument is exactly "daemon".
bool IsDaemonCommandLine(const std::vector<std::string>& args);

// The kel-varda daemons among the processes whose full command line holds `pattern` (as
// pgrep -f finds them), this process never among them. Nothing found on any failure.
std::vector<int> FindDaemonProcesses(const std::string& pattern);

// Sends SIGTERM to each of FindDaemonProcesses(pattern); gives how many were signalled.
int TerminateDaemons(const std::string& pattern);

// Menu entry "启动服务": builds a missing catalogue, then starts the daemon in the background
// and confirms it after 2 seconds. Errors: checkConfigExists's, a failed catalogue build
// (printed by the build; no daemon is started), "获取程序路径失败: ...", "启动daemon失败: ...".
Status startService();

// Menu entry "停止服务": refuses while login auto-start is on ("无法停止服务：请先关闭开机自启"),
// otherwise signals the daemon and confirms after 2 seconds.
Status stopService();

// Menu entry "重启服务": stop (its error printed, not returned), 1 second, start.
Status restartService();

// Menu entry "服务状态": the running state (the configured address probed, see
// menu::CurrentEndpoint), that address, the daily task and auto-start; no error.
Status showServiceStatus();

// Starts "EXE daemon" in a new process group, standard input from the null device, and
// reports after 2 seconds whether it answers.
Status startDaemonService();

// Sends SIGTERM to the daemons whose command line holds "kel-varda daemon", or when there is
// none, to those among the processes mentioning "kel-varda"; reports after 2 seconds; no error.
Status stopDaemonService();

// The "start-server" command: makes the web service answer without a second scheduler. Asks
// this user's running daemon to start its web server (SIGUSR1), or starts the daemon in the
// background, then waits up to 10 seconds for the listen address. Gives the exit status.
int runStartServer();

}  // namespace kv::app
