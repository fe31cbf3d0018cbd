#include "main/service.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "main/generate.hpp"
#include "models/types.hpp"
#include "photos/facts.hpp"
#include "photos/store.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tasks/autostart.hpp"
#include "tasks/scheduler_state.hpp"
#include "tasks/service_facts.hpp"

namespace kv::app {
namespace {

constexpr auto kSettleTime = std::chrono::seconds(2);

void pause(std::chrono::milliseconds d) {
  std::fflush(stdout);
  std::this_thread::sleep_for(d);
}

// 98000 -> "98,000".
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// How far the builds have read the catalogue's pictures, from the picture store as it is now.
std::string pictureStoreLine() {
  if (auto cfg = config::LoadConfig(); cfg && !cfg->ReadMetadata) {
    return "📷 图片信息: 已关闭 (read_metadata = false)";
  }
  if (auto st = platform::Stat(photos::kStorePath); st && !st->has_value()) {
    return "📷 图片信息: 尚未读取";
  }
  // A build writing the store does not hold readers up; a lock held longer is not waited for.
  auto store = photos::PictureStore::Open(photos::kStorePath, photos::PictureStore::Mode::kRead,
                                          std::chrono::seconds(1));
  if (!store) return fmt::format("📷 图片信息: 无法打开 ({})", store.error().message);
  auto counts = store->Counts();
  if (!counts) return fmt::format("📷 图片信息: 无法打开 ({})", counts.error().message);
  return fmt::format("📷 图片信息: {} / {} 已读取", grouped(counts->read),
                     grouped(counts->catalogue));
}

}  // namespace

bool isDaemonRunning() { return tasks::IsDaemonRunning(); }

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
  KV_TRY(tasks::LaunchDaemon());
  pause(kSettleTime);
  const tasks::ServiceEndpoint ep = tasks::CurrentEndpoint();
  if (tasks::IsDaemonRunning(ep)) {
    fmt::print("✅ 服务启动成功\n");
    fmt::print("📍 访问地址: {}\n", ep.URL());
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
  (void)tasks::TerminateAllDaemons();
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
  const tasks::ServiceEndpoint ep = tasks::CurrentEndpoint();
  fmt::print("📊 服务状态\n");
  fmt::print("{}\n", std::string(40, '='));
  std::fflush(stdout);
  if (tasks::IsDaemonRunning(ep)) {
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
  fmt::print("{}\n", pictureStoreLine());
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
  if (!config::ParseListenAddr(cfg->ListenAddr)) {
    fmt::print("❌ 监听地址无效: {}\n", cfg->ListenAddr);
    return 1;
  }
  const tasks::ServiceEndpoint ep = tasks::EndpointFor(&*cfg);
  if (tasks::ServiceAnswers(ep)) {
    fmt::print("✅ Web服务器已在运行: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
    return 0;
  }

  if (auto pid = tasks::RunningDaemonPid()) {
    fmt::print("🔄 后台服务正在运行 (PID: {})，请求其启动Web服务器...\n", *pid);
    std::fflush(stdout);
    if (auto ok = platform::SignalProcess(*pid, SIGUSR1); !ok) {
      fmt::print("❌ 无法通知后台服务: {}\n", ok.error().message);
      return 1;
    }
  } else {
    fmt::print("🚀 正在后台启动服务...\n");
    if (auto ok = tasks::LaunchDaemon(); !ok) {
      fmt::print("❌ {}\n", ok.error().message);
      return 1;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tasks::ServiceAnswers(ep)) {
      fmt::print("✅ Web服务器已启动: http://{}{}\n", cfg->ListenAddr, cfg->BasePath);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  fmt::print("❌ Web服务器未能在10秒内启动，请查看日志: {}\n", tasks::DaemonLogPath());
  return 1;
}

}  // namespace kv::app
