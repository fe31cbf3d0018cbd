#include "tasks/autostart.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace kv::tasks {
namespace {

constexpr std::string_view kJobLabel = "com.kelvarda";
constexpr std::string_view kUnitName = "kel-varda.service";
constexpr std::string_view kServiceArg = "daemon";

// A service manager that does not answer within this time reads as "off": the menu must
// never hang on it.
constexpr auto kStatusTimeout = std::chrono::seconds(5);
constexpr auto kChangeTimeout = std::chrono::seconds(30);

// The folder CMake builds and runs its probe programs in; a copy running from there, or from
// anything named "temp", is not one to start at every login.
constexpr std::array<std::string_view, 2> kTemporaryBuildMarks = {"CMakeFiles", "temp"};

// Paths as they appear in the service manager's files: "HOME" as found, unset meaning empty.
std::string home() { return platform::EnvVar("HOME"); }
std::string launchAgentDir(const std::string& h) {
  return platform::JoinPath(platform::JoinPath(h, "Library"), "LaunchAgents");
}
std::string launchAgentPath(const std::string& h) {
  return platform::JoinPath(launchAgentDir(h), "com.kelvarda.plist");
}
std::string unitDir(const std::string& h) {
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(h, ".config"), "systemd"),
                            "user");
}
std::string unitPath(const std::string& h) {
  return platform::JoinPath(unitDir(h), std::string(kUnitName));
}
std::string logFile(const std::string& h) { return h + "/.kel-varda/autostart.log"; }

bool fileExists(const std::string& path) {
  auto st = platform::Stat(path);
  return st && st->has_value();
}

// Which service manager this machine has: launchd first, so that macOS keeps its behaviour
// even where both tools exist.
enum class Manager { kNone, kLaunchd, kSystemd };
Manager serviceManager() {
  if (platform::FindExecutable("launchctl")) return Manager::kLaunchd;
  if (platform::FindExecutable("systemctl")) return Manager::kSystemd;
  return Manager::kNone;
}

// Runs "systemctl --user VERB kel-varda.service"; fails with the tool's own account.
Status systemctlUser(std::string_view verb) {
  const std::vector<std::string> args = {"--user", std::string(verb), std::string(kUnitName)};
  auto run = platform::RunCaptured("systemctl", args, kChangeTimeout);
  const std::string what = fmt::format("systemctl --user {} {}", verb, kUnitName);
  if (!run) return Wrap(run.error(), what);
  if (run->timedOut) return Error{fmt::format("{}: 超时", what)};
  if (!run->status.Success()) {
    std::string said = std::string(platform::TrimSpace(run->output, platform::SpaceSet::kAscii));
    return Error{said.empty() ? fmt::format("{}: {}", what, run->status.Text())
                              : fmt::format("{}: {}: {}", what, run->status.Text(), said)};
  }
  return {};
}

bool launchdStatus(const std::string& h) {
  if (!fileExists(launchAgentPath(h))) return false;
  auto run = platform::RunCaptured("launchctl", {"list", std::string(kJobLabel)}, kStatusTimeout);
  if (!run || run->timedOut || !run->status.Success() || run->output.empty()) return false;
  return run->output.find("could not be found") == std::string::npos;
}

bool systemdStatus(const std::string& h) {
  if (!fileExists(unitPath(h))) return false;
  auto run = platform::RunCaptured("systemctl", {"--user", "is-enabled", std::string(kUnitName)},
                                   kStatusTimeout);
  if (!run || run->timedOut || !run->status.Success()) return false;
  return platform::TrimSpace(run->output, platform::SpaceSet::kAscii) == "enabled";
}

Status enableMacAutoStart(const utils::SecurityUtils& security, const std::string& programPath,
                          const std::string& h) {
  // A failure here shows up as the write's own error.
  (void)platform::MakeDirs(launchAgentDir(h), 0755);
  return security.SecureWriteFile(launchAgentPath(h), PlistContent(programPath, logFile(h)), 0644);
}

Status enableSystemdAutoStart(const utils::SecurityUtils& security, const std::string& programPath,
                              const std::string& h) {
  (void)platform::MakeDirs(unitDir(h), 0755);
  // systemd creates the log file but not its folder.
  (void)platform::MakeDirs(platform::UserDataDirIn(h), 0755);
  KV_TRY(security.SecureWriteFile(unitPath(h), UnitContent(programPath, logFile(h)), 0644));
  if (auto ok = systemctlUser("enable"); !ok) {
    // Leave nothing half-installed: without systemd's link the file alone does nothing.
    (void)platform::RemoveFile(unitPath(h));
    return ok;
  }
  return {};
}

Status removeIfPresent(const std::string& path) {
  auto st = platform::Stat(path);
  if (!st || !st->has_value()) return {};
  return platform::RemoveFile(path);
}

}  // namespace

std::string PlistContent(std::string_view programPath, std::string_view logFile) {
  const std::string program = platform::EscapeMarkup(programPath);
  const std::string workDir =
      platform::EscapeMarkup(platform::CleanPath(platform::DirName(programPath)));
  const std::string log = platform::EscapeMarkup(logFile);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{}</string>\n"
      "        <string>{}</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>WorkingDirectory</key>\n"
      "    <string>{}</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>{}</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>{}</string>\n"
      "</dict>\n"
      "</plist>",
      kJobLabel, program, kServiceArg, workDir, log, log);
}

std::string UnitContent(std::string_view programPath, std::string_view logFile) {
  // systemd expands "%" specifiers everywhere and "$" variables in command lines; a quoted
  // program path keeps its spaces.
  auto specifiers = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '%') out += '%';
      out += c;
    }
    return out;
  };
  std::string quoted = "\"";
  for (char c : programPath) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '$' || c == '%') quoted += c;
    quoted += c;
  }
  quoted += '"';
  const std::string log = specifiers(logFile);
  return fmt::format(
      "[Unit]\n"
      "Description=Kel-Varda\n"
      "\n"
      "[Service]\n"
      "ExecStart={} {}\n"
      "WorkingDirectory={}\n"
      "Restart=always\n"
      "StandardOutput=append:{}\n"
      "StandardError=append:{}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      quoted, kServiceArg, specifiers(platform::CleanPath(platform::DirName(programPath))), log,
      log);
}

std::string ProgramPathFor(const std::string& executable) {
  bool temporary = false;
  for (std::string_view mark : kTemporaryBuildMarks) {
    if (executable.find(mark) != std::string::npos) temporary = true;
  }
  if (!temporary) return executable;
  const std::array<std::string, 4> possiblePaths = {
      "./kel-varda",
      platform::JoinPath(platform::DirName(executable), "kel-varda"),
      "/usr/local/bin/kel-varda",
      "/opt/homebrew/bin/kel-varda",
  };
  for (const std::string& candidate : possiblePaths) {
    if (!fileExists(candidate)) continue;
    if (auto absolute = platform::AbsolutePath(candidate)) return *absolute;
  }
  return executable;
}

bool SecureAutoStartManager::CheckAutoStartStatus() const {
  switch (serviceManager()) {
    case Manager::kLaunchd:
      return launchdStatus(home());
    case Manager::kSystemd:
      return systemdStatus(home());
    case Manager::kNone:
      return false;
  }
  return false;
}

Status SecureAutoStartManager::EnableAutoStart() const {
  if (serviceManager() == Manager::kNone) return Error{"当前系统不支持开机自启"};
  auto exe = platform::ExecutablePath();
  if (!exe) return Wrap(exe.error(), "获取程序路径失败");
  return EnableAutoStartFor(ProgramPathFor(*exe), home());
}

Status SecureAutoStartManager::EnableAutoStartFor(const std::string& programPath,
                                                  const std::string& h) const {
  const Manager manager = serviceManager();
  if (manager == Manager::kNone) return Error{"当前系统不支持开机自启"};
  // A line break in a path ends the unit file's line and lets the rest of the path be read as
  // a setting of its own; other control characters corrupt the property list or the log
  // name. The program's folder is part of its path, so checking the path covers both.
  if (platform::HasControlChar(programPath)) {
    return Error{fmt::format("程序路径含有控制字符: {}", platform::EscapeControl(programPath))};
  }
  if (platform::HasControlChar(h)) {
    return Error{fmt::format("主目录 HOME 含有控制字符: {}", platform::EscapeControl(h))};
  }
  if (manager == Manager::kLaunchd) return enableMacAutoStart(m_security, programPath, h);
  return enableSystemdAutoStart(m_security, programPath, h);
}

Status SecureAutoStartManager::DisableAutoStart() const {
  const std::string h = home();
  switch (serviceManager()) {
    case Manager::kLaunchd:
      return removeIfPresent(launchAgentPath(h));
    case Manager::kSystemd:
      if (!fileExists(unitPath(h))) return {};
      KV_TRY(systemctlUser("disable"));
      return removeIfPresent(unitPath(h));
    case Manager::kNone:
      return {};
  }
  return {};
}

SecureAutoStartManager NewSecureAutoStartManager() {
  static const utils::SecurityUtils security;
  return SecureAutoStartManager(security);
}

}  // namespace kv::tasks
