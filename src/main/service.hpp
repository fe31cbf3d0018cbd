#pragma once

#include "platform/result.hpp"

namespace kv::app {

// The background service as seen from outside: every operation looks at the port, the
// process table, the state file and the auto-start setting afresh. The menu handlers print
// their own lines.

// True when the daemon runs (tasks::IsDaemonRunning at the configured address).
bool isDaemonRunning();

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
// tasks::CurrentEndpoint), that address, the daily task, auto-start and how many of the
// catalogue's pictures the picture store has read; no error.
Status showServiceStatus();

// Starts the daemon (tasks::LaunchDaemon) and reports after 2 seconds whether it runs, with
// the address it answers at.
Status startDaemonService();

// Sends SIGTERM to the daemons (tasks::TerminateAllDaemons); reports after 2 seconds; no error.
Status stopDaemonService();

// The "start-server" command: makes the web service answer without a second scheduler. Asks
// this user's running daemon to start its web server (SIGUSR1), or starts the daemon in the
// background, then waits up to 10 seconds for the listen address. Gives the exit status.
int runStartServer();

}  // namespace kv::app
