#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::platform {

// The process log: lines "YYYY/MM/DD HH:MM:SS message\n" in local time, written whole in
// one write, by default to standard error. The message's control characters and
// bidirectional controls are escaped (as EscapeControl writes them), one final line feed
// aside.
void Log(std::string_view message);

// Logs the line and ends the process at once with status 1 (no destructors run).
[[noreturn]] void LogFatal(std::string_view message);

// Sends the process log to the end of `path` (created 0644 when missing).
Status SetLogFile(const std::string& path);

// Formats the log line for `message` at Unix time `when` (local time).
std::string FormatLogLine(std::string_view message, std::time_t when);

}  // namespace kv::platform
