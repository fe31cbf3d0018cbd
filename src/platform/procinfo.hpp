#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kv::platform {

// What the process table says of a running process.
struct ProcessInfo {
  std::string executable;         // absolute path of its program, links resolved
  std::vector<std::string> args;  // its command line, argv[0] first
};

// Looks a process up; fails when it does not exist or cannot be inspected.
Result<ProcessInfo> InspectProcess(pid_t pid);

// The user ids owning the TCP sockets that listen on `port` (on any address), from the
// text of a socket table in the form of Linux's /proc/net/tcp and /proc/net/tcp6; lines
// that do not parse are skipped.
std::vector<unsigned> ListenerOwnersIn(std::string_view table, int port);

// The user ids owning the TCP sockets that listen on `port`, as this system's socket table
// shows them; nullopt where no such table can be read (only Linux has one for every user).
std::optional<std::vector<unsigned>> ListenerOwners(int port);

}  // namespace kv::platform
