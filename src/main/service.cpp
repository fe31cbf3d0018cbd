#include "main/service.hpp"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "main/generate.hpp"
#include "menu/menu.hpp"
#include "models/types.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/procinfo.hpp"
#include "platform/text.hpp"
#include "tasks/autostart.hpp"
#include "tasks/scheduler_state.hpp"

namespace kv::app {
namespace {

constexpr const char* kServiceHost = "localhost";
constexpr int kServicePort = 9999;
constexpr auto kProbeTimeout = std::chrono::seconds(1);
// A process-table tool that does not answer in this time counts as having found nothing.
constexpr auto kToolTimeout = std::chrono::seconds(5);
constexpr const char* kNarrowPattern = tasks::kDaemonCommandPattern;
constexpr const char* kBroadPattern = "kel-varda";
constexpr auto kSettleTime = std::chrono::seconds(2);

void pause(std::chrono::milliseconds d) {
  std::fflush(stdout);
  std::this_thread::sleep_for(d);
}

// The process ids that `pgrep -f pattern` prints, this process left out; nullopt when it
// finds nothing or cannot run.
std::optional<std::vector<int>> pgrep(const std::string& pattern) {
  auto run = platform::RunCaptured("pgrep", {"-f", pattern}, kToolTimeout);
  if (!run || run->timedOut || !run->status.Success()) return std::nullopt;
  std::vector<int> pids;
  const int self = platform::CurrentProcessId();
  std::string_view out = run->output;
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    auto pid = platform::ParseInt64(line);
    if (pid && *pid > 0 && *pid <= INT_MAX && *pid != self) pids.push_back(static_cast<int>(*pid));
  }
  return pids;
}

bool narrowProbe() {
  auto run = platform::RunCaptured("pgrep", {"-f", kNarrowPattern}, kToolTimeout);
  return run && !run->timedOut && run->status.Success();
}

bool broadProbe() {
  auto pids = pgrep(kBroadPattern);
  if (!pids || pids->empty()) return false;
  std::string list;
  for (int pid : *pids) list += fmt::format("{}{}", list.empty() ? "" : ",", pid);
  auto run = platform::RunCaptured("ps", {"-p", list, "-o", "command"}, kToolTimeout);
  if (!run || run->timedOut || !run->status.Success()) return false;
  return run->output.find("daemon") != std::string::npos;
}

// --- start-server ------------------------------------------------------------------------

// The pid of this user's daemon when it runs this very executable as "daemon".
std::optional<pid_t> runningDaemon() {
  auto text = platform::ReadFile(platform::JoinPath(platform::UserDataDir(), "scheduler.pid"));
  if (!text) return std::nullopt;
  auto parsed = platform::ParseInt64(*text);
  if (!parsed || *parsed <= 0 || *parsed > INT_MAX) return std::nullopt;
  const auto pid = static_cast<pid_t>(*parsed);
  auto info = platform::InspectProcess(pid);
  auto self = platform::ExecutablePath();
  if (!info || !self || info->executable != *self) return std::nullopt;
  if (info->args.size() < 2 || info->args[1] != "daemon") return std::nullopt;
  return pid;
}

}  // namespace

bool IsDaemonCommandLine(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "daemon") return false;
  std::string_view program = args[0];
  auto slash = program.rfind('/');
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  return program.find("kel-varda") != std::string_view::npos;
}

std::vector<int> FindDaemonProcesses(const std::string& pattern) {
  std::vector<int> daemons;
  auto pids = pgrep(pattern);
  if (!pids) return daemons;
  for (int pid : *pids) {
    // A process that ended meanwhile, or that we may not look at, is left alone.
    auto info = platform::InspectProcess(pid);
    if (info && IsDaemonCommandLine(info->args)) daemons.push_back(pid);
  }
  return daemons;
}

int TerminateDaemons(const std::string& pattern) {
  int signalled = 0;
  for (int pid : FindDaemonProcesses(pattern)) {
    if (platform::SignalProcess(pid, SIGTERM)) ++signalled;
  }
  return signalled;
}

bool isDaemonRunning() {
  if (platform::CanConnect(kServiceHost, kServicePort, kProbeTimeout)) return true;
  if (narrowProbe()) return true;
  return broadProbe();
}

Status startService() {
  if (isDaemonRunning()) {
    fmt::print("⚠️  服务已在运行中\n");
    return {};
  }
  fmt::print("🚀 启动服务...\n");
  KV_TRY(config::checkConfigExists());
  auto st = platform::Stat(models::kCataloguePath);
  if (st && !st->has_value()) {
    fmt::print("⚠️  数据文件 {} 不存在，先生成数据\n", models::kCataloguePath);
    // The build has printed why it failed; without a catalogue the service is not started.
    KV_TRY(BuildCatalogue(BuildVariant::kCommand).result);
  }
  return startDaemonService();
}

Status startDaemonService() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Wrap(exe.error(), "获取程序路径失败");
  platform::SpawnOptions opts;
  opts.nullStdin = true;
  opts.newProcessGroup = true;  // a Ctrl-C typed at the menu must not reach the service
  std::fflush(stdout);
  auto child = platform::Spawn(*exe, {"daemon"}, opts);
  if (!child) return Wrap(child.error(), "启动daemon失败");
  child->Detach();
  pause(kSettleTime);
  if (isDaemonRunning()) {
    fmt::print("✅ 服务启动成功\n");
    fmt::print("📍 访问地址: http://localhost:9999\n");
  } else {
    fmt::print("❌ 服务启动失败\n");
  }
  return {};
}

Status stopService() {
  if (!isDaemonRunning()) {
    fmt::print("⚠️  服务未运行\n");
    return {};
  }
  if (tasks::NewSecureAutoStartManager().CheckAutoStartStatus()) {
    fmt::print("❌ 无法停止服务\n");
    fmt::print("🚨 检测到开机自启已启用\n");
    fmt::print("💡 解决方案：请先关闭开机自启（菜单 7 → 2）\n");
    return Error{"无法停止服务：请先关闭开机自启"};
  }
  fmt::print("🛑 停止服务...\n");
  return stopDaemonService();
}

Status stopDaemonService() {
  // Only kel-varda daemons are signalled: an editor on daemon.log or a shell in a kel-varda
  // folder matches the patterns too, and so may this very tool.
  if (TerminateDaemons(kNarrowPattern) == 0) (void)TerminateDaemons(kBroadPattern);
  pause(kSettleTime);
  if (isDaemonRunning()) {
    fmt::print("❌ 服务停止失败\n");
  } else {
    fmt::print("✅ 服务已停止\n");
  }
  return {};
}

Status restartService() {
  fmt::print("🔄 重启服务...\n");
  if (auto ok = stopService(); !ok)
    fmt::print("⚠️  停止服务失败: {}\n", ok.error().message);
  pause(std::chrono::seconds(1));
  return startService();
}

Status showServiceStatus() {
  // Looked for where the configuration says it listens: a user who moved the port still
  // sees a running service, and the address to open.
  const menu::ServiceEndpoint ep = menu::CurrentEndpoint();
  fmt::print("📊 服务状态\n");
  fmt::print("{}\n", std::string(40, '='));
  std::fflush(stdout);
  if (platform::CanConnect(ep.Host, ep.Port, kProbeTimeout) || narrowProbe() || broadProbe()) {
    fmt::print("🟢 服务状态: 运行中\n");
    fmt::print("📍 访问地址: {}\n", ep.URL());
  } else {
    fmt::print("🔴 服务状态: 未运行\n");
  }
  fmt::print("{}\n", tasks::NewSchedulerState().IsScheduled() ? "⏰ 定时任务: 已启用"
                                                              : "⏰ 定时任务: 已禁用");
  fmt::print("{}\n", tasks::NewSecureAutoStartManager().CheckAutoStartStatus()
                         ? "🚀 开机自启: 已启用"
                         : "🚀 开机自启: 已禁用");
  fmt::print("{}\n", std::string(40, '-'));
  return {};
}

int runStartServer() {
  auto cfg = config::LoadConfig();
  if (!cfg) {
    fmt::print("❌ 加载配置失败: {}\n", cfg.error().message);
    return 1;
  }
  if (!cfg->EnableWebServer) {
    fmt::print("❌ 配置文件中未启用Web服务器\n");
    return 1;
  }
  auto addr = config::ParseListenAddr(cfg->ListenAddr);
  if (!addr) {
    fmt::print("❌ 监听地址无效: {}\n", cfg->ListenAddr);
    return 1;
  }
  const std::string host = addr->ProbeHost();
  const int port = addr->Port;
  auto answers = [&] { return platform::CanConnect(host, port, kProbeTimeout); };
  if (answers()) {
    fmt::print("✅ Web服务器已在运行: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
    return 0;
  }

  if (auto pid = runningDaemon()) {
    fmt::print("🔄 后台服务正在运行 (PID: {})，请求其启动Web服务器...\n", *pid);
    std::fflush(stdout);
    if (auto ok = platform::SignalProcess(*pid, SIGUSR1); !ok) {
      fmt::print("❌ 无法通知后台服务: {}\n", ok.error().message);
      return 1;
    }
  } else {
    auto exe = platform::ExecutablePath();
    if (!exe) {
      fmt::print("❌ 获取程序路径失败: {}\n", exe.error().message);
      return 1;
    }
    fmt::print("🚀 正在后台启动服务...\n");
    std::fflush(stdout);
    platform::SpawnOptions opts;
    opts.nullStdin = true;
    opts.newProcessGroup = true;
    auto child = platform::Spawn(*exe, {"daemon"}, opts);
    if (!child) {
      fmt::print("❌ 启动后台服务失败: {}\n", child.error().message);
      return 1;
    }
    child->Detach();
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (answers()) {
      fmt::print("✅ Web服务器已启动: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  fmt::print("❌ Web服务器未能在10秒内启动，请查看日志: {}\n",
             platform::JoinPath(platform::UserDataDir(), "daemon.log"));
  return 1;
}

}  // namespace kv::app
