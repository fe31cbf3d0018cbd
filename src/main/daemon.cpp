#include "main/daemon.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "main/generate.hpp"
#include "models/types.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/procinfo.hpp"
#include "server/server.hpp"
#include "tasks/internal_scheduler.hpp"

namespace kv::app {
namespace {

// The web-server task: idle, starting (loading, building the catalogue) or serving.
enum class WebState { kIdle, kStarting, kServing };
std::atomic<WebState> g_webState{WebState::kIdle};

void launchWebServerTask() {
  WebState expected = WebState::kIdle;
  if (!g_webState.compare_exchange_strong(expected, WebState::kStarting)) return;
  std::thread([] {
    startWebServer();
    g_webState = WebState::kIdle;
  }).detach();
}

void flushAndExit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

bool listenAddrAnswers(const std::string& host, int port) {
  return platform::CanConnect(host, port, std::chrono::seconds(1));
}

// The pid of this user's daemon when it runs this very executable as "daemon".
std::optional<pid_t> runningDaemon() {
  auto text = platform::ReadFile(platform::JoinPath(platform::UserDataDir(), "scheduler.pid"));
  if (!text) return std::nullopt;
  pid_t pid = 0;
  try {
    std::size_t used = 0;
    pid = static_cast<pid_t>(std::stol(*text, &used));
    if (used != text->size() || pid <= 0) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  auto info = platform::InspectProcess(pid);
  auto self = platform::ExecutablePath();
  if (!info || !self || info->executable != *self) return std::nullopt;
  if (info->args.size() < 2 || info->args[1] != "daemon") return std::nullopt;
  return pid;
}

}  // namespace

void startWebServer() {
  auto cfg = config::LoadConfig();
  if (!cfg) {
    platform::Log(fmt::format("加载配置失败: {}", cfg.error().message));
    return;
  }
  auto st = platform::Stat(models::kCataloguePath);
  if (st && !st->has_value()) {
    platform::Log(fmt::format("数据文件不存在: {}，尝试生成", models::kCataloguePath));
    if (auto ok = generateDataIfNeeded(); !ok) {
      platform::Log(fmt::format("生成数据失败: {}", ok.error().message));
      fmt::print("⚠️  数据文件生成失败: {}\n", ok.error().message);
      std::fflush(stdout);
      return;
    }
  }
  if (!cfg->EnableWebServer) {
    platform::Log("Web服务器未启用");
    fmt::print("❌ 配置文件中未启用Web服务器\n");
    std::fflush(stdout);
    return;
  }
  platform::Log("Web服务器启动");
  fmt::print("✅ Web服务器启动成功\n");
  fmt::print("📍 访问地址: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
  std::fflush(stdout);
  server::StartWebServer(*cfg, [] { g_webState = WebState::kServing; });
}

void startScheduler() {
  tasks::InternalScheduler scheduler = tasks::NewInternalScheduler();
  auto exe = platform::ExecutablePath();
  if (!exe) {
    platform::Log(fmt::format("获取程序路径失败: {}", exe.error().message));
    return;
  }
  scheduler.SetExecutablePath(*exe);
  scheduler.RunDaemonLoop();
}

void runDaemonMode() {
  fmt::print("🚀 Kel-Varda Daemon 启动中...\n");
  std::fflush(stdout);
  if (auto ok = config::checkConfigExists(); !ok) {
    fmt::print("❌ 配置检查失败: {}\n", ok.error().message);
    flushAndExit(1);
  }
  const std::string dir = platform::UserDataDir();
  if (auto ok = platform::MakeDirs(dir, 0755); !ok) {
    fmt::print("❌ 创建配置目录失败: {}\n", ok.error().message);
    flushAndExit(1);
  }
  if (auto ok = platform::SetLogFile(platform::JoinPath(dir, "daemon.log")); !ok) {
    fmt::print("❌ 创建日志文件失败: {}\n", ok.error().message);
    flushAndExit(1);
  }
  platform::Log("Daemon 启动");

  // Signals are taken by this thread alone, through sigwait; every other thread (and so every
  // child, which starts with a clean mask) never sees them asynchronously.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  launchWebServerTask();
  std::thread(startScheduler).detach();

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      // "start-server" asks for the web server when nothing answers.
      if (g_webState == WebState::kIdle) platform::Log("收到启动Web服务器请求");
      launchWebServerTask();
      continue;
    }
    break;
  }
  fmt::print("\n🛑 收到停止信号，正在关闭Daemon...\n");
  platform::Log("Daemon 收到停止信号");
  fmt::print("✅ Daemon 已停止\n");
  platform::Log("Daemon 已停止");
  std::fflush(stdout);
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
  if (listenAddrAnswers(host, port)) {
    fmt::print("✅ Web服务器已在运行: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
    return 0;
  }

  if (auto pid = runningDaemon()) {
    fmt::print("🔄 后台服务正在运行 (PID: {})，请求其启动Web服务器...\n", *pid);
    std::fflush(stdout);
    if (::kill(*pid, SIGUSR1) != 0) {
      fmt::print("❌ 无法通知后台服务: {}\n", platform::ErrnoText(errno));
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
    if (listenAddrAnswers(host, port)) {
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
