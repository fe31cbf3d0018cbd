#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "utils/security.hpp"

namespace kv::tasks {

// Installs and removes login auto-start of the daemon ("PROGRAM daemon"): a per-user
// LaunchAgent where launchctl exists (macOS), else a systemd user unit where systemctl exists
// (Linux). Every check looks at the world afresh.
class SecureAutoStartManager {
 public:
  explicit SecureAutoStartManager(const utils::SecurityUtils& security) : m_security(security) {}

  // True when auto-start is on: the file is installed and the service manager has the job
  // (launchctl listing within 5 seconds, or systemctl's "enabled"). Prints nothing, never
  // fails.
  bool CheckAutoStartStatus() const;

  // Installs the file for the running executable (or an installed copy when it runs from a
  // temporary build directory) and $HOME: EnableAutoStartFor(ProgramPathFor(executable),
  // HOME). Fails with "获取程序路径失败: ..." or EnableAutoStartFor's errors.
  Status EnableAutoStart() const;

  // Installs the file that runs `programPath` with "daemon" at login, for the home directory
  // `home`. Refuses, writing nothing, a program path or home holding a control character
  // ("程序路径含有控制字符: ...", "主目录 HOME 含有控制字符: ..."): the service manager's file
  // would carry it into its own syntax. Fails with SecureWriteFile's errors, systemctl's, or
  // "当前系统不支持开机自启" when neither service manager exists.
  Status EnableAutoStartFor(const std::string& programPath, const std::string& home) const;

  // Removes the file (and disables the systemd unit first); a missing file is success. Fails
  // with the removal's own error.
  Status DisableAutoStart() const;

 private:
  const utils::SecurityUtils& m_security;
};

// A manager writing through a process-wide SecurityUtils.
SecureAutoStartManager NewSecureAutoStartManager();

// The 23-line LaunchAgent property list running `programPath` with "daemon" in its own
// directory, both output streams to `logFile`; values XML-escaped; no final line feed.
std::string PlistContent(std::string_view programPath, std::string_view logFile);

// The systemd user unit "kel-varda.service" running `programPath` with "daemon" in its own
// directory, restarted always, both output streams appended to `logFile`, wanted by
// default.target.
std::string UnitContent(std::string_view programPath, std::string_view logFile);

// The program that login auto-start runs for `executable`: the executable itself, unless it
// lies in a temporary build folder (its path holds "CMakeFiles" or "temp"); then the first of
// ./kel-varda, kel-varda beside it, /usr/local/bin/kel-varda and /opt/homebrew/bin/kel-varda
// that exists, made absolute.
std::string ProgramPathFor(const std::string& executable);

}  // namespace kv::tasks
