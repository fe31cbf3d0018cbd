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
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "server/server.hpp"
#include "tasks/internal_scheduler.hpp"
#include "tasks/scheduler_state.hpp"
#include "tasks/service_facts.hpp"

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
    platform::ExitProcess(1);
  }
  const std::string dir = platform::UserDataDir();
  if (auto ok = platform::MakeDirs(dir, 0755); !ok) {
    fmt::print("❌ 创建配置目录失败: {}\n", ok.error().message);
    platform::ExitProcess(1);
  }
  if (auto ok = platform::SetLogFile(tasks::DaemonLogPath(dir)); !ok) {
    fmt::print("❌ 创建日志文件失败: {}\n", ok.error().message);
    platform::ExitProcess(1);
  }
  platform::Log("Daemon 启动");
  // A fresh install runs the daily rebuild: with no state file yet, the task starts switched
  // on. A file that exists is the user's choice and stays as it is.
  if (auto ok = tasks::NewSchedulerState().CreateDefault(); !ok) {
    platform::Log(fmt::format("创建定时任务状态文件失败: {}", ok.error().message));
  }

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

}  // namespace kv::app
