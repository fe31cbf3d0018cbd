#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "menu/menu.hpp"
#include "models/types.hpp"
#include "platform/fs.hpp"
#include "platform/json_check.hpp"
#include "platform/localtime.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "tasks/autostart.hpp"
#include "tasks/scheduler_state.hpp"

namespace kv::menu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr milliseconds kConnectTimeout = seconds(1);
// A health request that takes longer counts as no HTTP answer.
constexpr milliseconds kHealthTimeout = seconds(5);
// The panel waits this long for the bucket; a slower test is abandoned, not awaited.
constexpr milliseconds kCosWait = seconds(2);
// A process search that hangs must not hold the menu.
constexpr milliseconds kSearchTimeout = seconds(5);

// The hand-over from one COS test to the panel. Shared, so that a test the panel gave up on
// can still deliver its late result and end; nobody reads it then.
struct CosProbe {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> text;
};

}  // namespace

void MenuManager::showSystemStatus() {
  fmt::print("📊 系统状态\n");
  fmt::print("├── 服务状态: {}\n", checkServiceStatus());
  fmt::print("├── 后台任务: {}\n", checkBackgroundStatus());
  fmt::print("├── 数据状态: {}\n", checkDataStatus());
  fmt::print("├── 配置状态: {}\n", checkConfigStatus());
  fmt::print("└── COS状态: {}\n", checkCosStatus());
}

std::string MenuManager::checkServiceStatus() {
  const ServiceEndpoint ep = CurrentEndpoint();
  if (!platform::CanConnect(ep.Host, ep.Port, kConnectTimeout)) return "服务停止 ❌";
  auto status = platform::HttpGetStatus(ep.Host, ep.Port, ep.HealthPath, kHealthTimeout);
  if (!status) return "端口占用 ⚠️";
  return *status == 200 ? "运行中 ✅" : "服务异常 ❌";
}

bool MenuManager::isDaemonRunning() {
  const ServiceEndpoint ep = CurrentEndpoint();
  if (platform::CanConnect(ep.Host, ep.Port, kConnectTimeout)) return true;
  auto found = platform::RunCaptured("pgrep", {"-f", tasks::kDaemonCommandPattern}, kSearchTimeout);
  return found && !found->timedOut && found->status.Success();
}

std::string MenuManager::checkBackgroundStatus() {
  const bool autoStart = tasks::NewSecureAutoStartManager().CheckAutoStartStatus();
  const bool running = isDaemonRunning();
  const bool scheduled = tasks::NewSchedulerState().IsScheduled();
  return BackgroundStatusText(autoStart, running, scheduled);
}

std::string MenuManager::checkDataStatus() {
  auto st = platform::Stat(models::kCataloguePath);
  // A look-up that fails for another reason than absence (no permission, a file where a
  // directory belongs) is as good as an unreadable file to the user.
  if (!st) return "读取错误 ❌";
  if (!st->has_value()) return "需生成 ❌";
  if ((*st)->size == 0) return "数据为空 ⚠️";
  auto content = platform::ReadFile(models::kCataloguePath);
  if (!content) return "读取错误 ❌";
  if (!platform::IsValidJSON(*content)) return "格式错误 ❌";
  return DataReadyText((*st)->size);
}

std::string MenuManager::checkConfigStatus() {
  auto st = platform::Stat(config::kConfigPath);
  if (!st) return "读取错误 ❌";
  if (!st->has_value()) return generateDefaultConfig() ? "已生成 ✅" : "生成失败 ❌";
  if ((*st)->size == 0) return "配置为空 ⚠️";
  return ConfigReadyText((*st)->mtime.tv_sec);
}

Status MenuManager::generateDefaultConfig() {
  fmt::print("🔧 检测到配置文件缺失，正在自动生成...\n");
  KV_TRY(platform::MakeDirs(config::kConfigDir, 0755));
  // The file will hold the secret key: only its owner may read it. Created only where
  // nothing is, so a file that appeared since the look-up is never overwritten.
  KV_TRY(platform::WriteNewFile(config::kConfigPath, config::DefaultConfigText(), 0600));
  fmt::print("✅ 已自动生成配置文件: {}\n", config::kConfigPath);
  fmt::print("💡 请编辑配置文件，填入您的腾讯云 COS 凭据后重新运行程序\n");
  return {};
}

std::string MenuManager::checkCosStatus() {
  auto st = platform::Stat(config::kConfigPath);
  if (st && !st->has_value()) return "未配置 ⚠️";
  auto cfg = config::LoadConfig();
  if (!cfg) return "配置错误 ❌";
  if (cfg->TestMode) return "测试模式 🧪";

  auto probe = std::make_shared<CosProbe>();
  try {
    std::thread([probe, c = *cfg] {
      auto ok = cos::TestConnectionMode(c);
      std::lock_guard lock(probe->mutex);
      probe->text = ok ? "连接正常 ✅" : "连接失败 ❌";
      probe->ready.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return "连接失败 ❌";
  }
  std::unique_lock lock(probe->mutex);
  if (!probe->ready.wait_for(lock, kCosWait, [&] { return probe->text.has_value(); })) {
    return "检测中... ⏳";
  }
  return *probe->text;
}

std::string BackgroundStatusText(bool autoStart, bool daemonRunning, bool scheduled) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (autoStart) add("开机自启✅");
  if (daemonRunning) {
    add(scheduled ? "定时任务运行中✅" : "仅Web服务运行中⚠️");
  } else if (scheduled) {
    add("定时任务已配置❌");
  }
  return text.empty() ? "无后台任务 ❌" : text;
}

std::string DataReadyText(std::int64_t size) {
  double mb = static_cast<double>(size) / 1024 / 1024;
  if (mb < 1) {
    return fmt::format("就绪 ✅ (文件: {}, 大小: {:.1f}KB)", models::kCataloguePath, mb * 1024);
  }
  return fmt::format("就绪 ✅ (文件: {}, 大小: {:.1f}MB)", models::kCataloguePath, mb);
}

std::string ConfigReadyText(std::time_t mtime) {
  // "YYYY-MM-DD HH:MM:SS" without the seconds.
  return fmt::format("正常 ✅ (最后更新: {})", platform::FormatLocalStamp(mtime).substr(0, 16));
}

std::string ServiceEndpoint::URL() const {
  if (Host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", Host, Port);
  return fmt::format("http://{}:{}", Host, Port);
}

ServiceEndpoint EndpointFor(const config::Config* cfg) {
  ServiceEndpoint ep;
  if (cfg == nullptr) return ep;
  auto addr = config::ParseListenAddr(cfg->ListenAddr);
  if (!addr) return ep;
  ep.Host = addr->ProbeHost();
  ep.Port = addr->Port;
  // The server takes "health" below its base path with or without a slash between them;
  // the one-slash form is the one a user would type.
  ep.HealthPath = cfg->BasePath;
  if (ep.HealthPath.empty() || ep.HealthPath.back() != '/') ep.HealthPath += '/';
  ep.HealthPath += "health";
  return ep;
}

ServiceEndpoint CurrentEndpoint() {
  auto cfg = config::LoadConfig();
  return EndpointFor(cfg ? &*cfg : nullptr);
}

}  // namespace kv::menu
