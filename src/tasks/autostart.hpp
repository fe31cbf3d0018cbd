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
  // temporary build directory), to run in the folder that holds its configuration
  // (ServiceFolderFor), for $HOME. Gives that folder. Fails with "获取程序路径失败: ...",
  // ServiceFolderFor's error or EnableAutoStartFor's.
  Result<std::string> EnableAutoStart() const;

  // Installs the file that runs `programPath` with "daemon" at login in `workDir`, for the
  // home directory `home`. Refuses, writing nothing, a value the service manager's file cannot
  // carry as written: a control character or text that is not UTF-8 in any of them
  // ("程序路径含有控制字符: ...", "服务运行目录不是有效的 UTF-8 文本: ...", "主目录 HOME ..."), and
  // for systemd a program path holding a quotation mark, an apostrophe or a backslash (which it
  // refuses in an executable's name), a folder ending in a space (which it strips) or a
  // relative home (its log must be an absolute path); for launchd the two noncharacters that
  // XML does not admit. Fails with SecureWriteFile's errors, systemctl's, or
  // "当前系统不支持开机自启" when neither service manager exists.
  Status EnableAutoStartFor(const std::string& programPath, const std::string& workDir,
                            const std::string& home) const;

  // Removes the file (and disables the systemd unit first); a missing file is success. Fails
  // with the removal's own error.
  Status DisableAutoStart() const;

 private:
  const utils::SecurityUtils& m_security;
};

// A manager writing through a process-wide SecurityUtils.
SecureAutoStartManager NewSecureAutoStartManager();

// The 23-line LaunchAgent property list running `programPath` with "daemon" in `workDir`,
// both output streams to `logFile`; values XML-escaped; no final line feed.
std::string PlistContent(std::string_view programPath, std::string_view workDir,
                         std::string_view logFile);

// The systemd user unit "kel-varda.service" running `programPath` with "daemon" in
// `workDir`, restarted always, both output streams appended to `logFile`, wanted by
// default.target. Written with systemd's own quoting: the program path in double quotes,
// "%" doubled everywhere; a program path with "$" also names the program apart from the
// command line, where "$" is written "$$".
std::string UnitContent(std::string_view programPath, std::string_view workDir,
                        std::string_view logFile);

// The folder the daemon started at login runs in: the one holding config/config.toml, the
// program's own folder when it has one, else `currentDir` when that has one. Fails, naming
// both folders, with a hint to run kel-varda where its configuration is, when neither has.
Result<std::string> ServiceFolderFor(const std::string& programPath, const std::string& currentDir);

// The program that login auto-start runs for `executable`: the executable itself, unless it
// lies in a temporary build folder (its path holds "CMakeFiles" or "temp"); then the first of
// ./kel-varda, kel-varda beside it, /usr/local/bin/kel-varda and /opt/homebrew/bin/kel-varda
// that exists, made absolute.
std::string ProgramPathFor(const std::string& executable);

}  // namespace kv::tasks
