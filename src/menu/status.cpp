#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "menu/menu.hpp"
#include "models/types.hpp"
#include "platform/fs.hpp"
#include "platform/json_check.hpp"
#include "platform/localtime.hpp"
#include "platform/net.hpp"
#include "security/share.hpp"
#include "security/share_key.hpp"
#include "tasks/autostart.hpp"
#include "tasks/scheduler_state.hpp"
#include "tasks/service_facts.hpp"

namespace kv::menu {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A health request that takes longer counts as no HTTP answer.
constexpr milliseconds kHealthTimeout = seconds(5);
// The panel waits this long for the bucket; a slower test is abandoned, not awaited.
constexpr milliseconds kCosWait = seconds(2);

std::vector<std::pair<std::string, std::string>> probeHeaders(const tasks::ServiceEndpoint& ep) {
  // The probe is held to the share rule like any request: connecting to one of the machine's
  // network addresses, it arrives as another machine would, and shows the key as a visitor's
  // browser does. A key file someone else may know is left for the daemon to replace.
  const bool thisMachineOnly =
      !security::ReachesOtherMachines(ep.Host, platform::ResolveHostAddresses);
  const security::KeyRule rule(ep.Host, !thisMachineOnly);
  if (!rule.NeedsKey(thisMachineOnly, ep.Host)) return {};
  auto key = security::ShareKeyForProbe(security::ShareKeyPath());
  if (!key) return {};
  return {{"Cookie", security::ShareCookieValue(*key)}};
}

}  // namespace

// The hand-over between the running test and the drawings. Shared with the test's thread, so
// that a test nobody waits for any more can still deliver its result and end.
struct CosProbe::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  bool running = false;             // a test is outstanding
  std::optional<std::string> text;  // its result, until a drawing takes it
};

CosProbe::CosProbe(Test test, std::chrono::milliseconds wait)
    : m_shared(std::make_shared<Shared>()), m_test(std::move(test)), m_wait(wait) {}

std::string CosProbe::Check(const config::Config& cfg) {
  std::unique_lock lock(m_shared->mutex);
  if (!m_shared->running) {
    // A result left by a test nobody waited for is stale: test afresh.
    m_shared->text.reset();
    m_shared->running = true;
    try {
      std::thread([shared = m_shared, test = m_test, cfg] {
        auto ok = test(cfg);
        std::lock_guard done(shared->mutex);
        shared->text = ok ? "连接正常 ✅" : "连接失败 ❌";
        shared->running = false;
        shared->ready.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      m_shared->running = false;
      return "连接失败 ❌";
    }
  }
  if (!m_shared->ready.wait_for(lock, m_wait, [&] { return m_shared->text.has_value(); })) {
    return "检测中... ⏳";
  }
  std::string text = std::move(*m_shared->text);
  m_shared->text.reset();
  return text;
}

bool CosProbe::Outstanding() const {
  std::lock_guard lock(m_shared->mutex);
  return m_shared->running;
}

CosProbe NewCosProbe() {
  return {[](const config::Config& cfg) { return cos::TestConnectionMode(cfg); }, kCosWait};
}

void MenuManager::showSystemStatus() {
  fmt::print("📊 系统状态\n");
  fmt::print("├── 服务状态: {}\n", checkServiceStatus());
  fmt::print("├── 后台任务: {}\n", checkBackgroundStatus());
  fmt::print("├── 数据状态: {}\n", checkDataStatus());
  fmt::print("├── 配置状态: {}\n", checkConfigStatus());
  fmt::print("└── COS状态: {}\n", checkCosStatus());
}

std::string MenuManager::checkServiceStatus() {
  const tasks::ServiceEndpoint ep = tasks::CurrentEndpoint();
  if (!tasks::ServiceAnswers(ep)) return "服务停止 ❌";
  // Another user's service on this address is no service of ours: the address is taken.
  if (tasks::AnotherUsersListener(ep)) return "端口占用 ⚠️";
  auto status =
      platform::HttpGetStatus(ep.Host, ep.Port, ep.HealthPath, kHealthTimeout, probeHeaders(ep));
  if (!status) return "端口占用 ⚠️";
  return *status == 200 ? "运行中 ✅" : "服务异常 ❌";
}

std::string MenuManager::checkBackgroundStatus() {
  const bool autoStart = tasks::NewSecureAutoStartManager().CheckAutoStartStatus();
  const bool running = tasks::IsDaemonRunning();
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
  return m_cosProbe.Check(*cfg);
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

}  // namespace kv::menu
