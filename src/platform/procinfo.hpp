#pragma once

#include <sys/types.h>

#include <string>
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

}  // namespace kv::platform
