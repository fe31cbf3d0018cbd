#include "main/share.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "platform/terminal.hpp"
#include "security/share.hpp"
#include "security/share_key.hpp"
#include "tasks/service_facts.hpp"
#include "utils/qr.hpp"

namespace kv::app {
namespace {

// The first link as a QR code, when it fits the terminal.
void printQr(const std::string& link) {
  auto qr = utils::EncodeQr(link);
  if (!qr) {
    fmt::print("⚠️  无法生成二维码: {}\n", qr.error().message);
    return;
  }
  const int width = utils::QrTextWidth(*qr);
  if (auto columns = platform::TerminalColumns(STDOUT_FILENO); columns && *columns < width) {
    fmt::print("⚠️  终端宽度不足 {} 列，无法显示二维码\n", width);
    return;
  }
  fmt::print("\n{}\n", utils::RenderQrHalfBlocks(*qr));
  fmt::print("💡 用手机相机扫描上面的二维码即可打开第一个链接\n");
}

}  // namespace

int runShare(const std::vector<std::string>& args) {
  bool reset = false;
  for (const std::string& arg : args) {
    if (arg == "--reset") {
      reset = true;
      continue;
    }
    fmt::print("❌ 未知参数: {}\n", arg);
    fmt::print("用法: kel-varda share [--reset]\n");
    return 1;
  }

  auto cfg = config::LoadConfig();
  if (!cfg) {
    fmt::print("❌ 加载配置失败: {}\n", cfg.error().message);
    return 1;
  }
  auto listen = config::ParseListenAddr(cfg->ListenAddr);
  if (!listen) {
    fmt::print("❌ 监听地址无效: {}\n", cfg->ListenAddr);
    return 1;
  }

  const std::string keyPath = security::ShareKeyPath();
  if (reset) {
    // The running server reads the key file again when it changes: old links and cookies
    // stop working with the next request, without a restart.
    if (auto key = security::ResetShareKey(keyPath); !key) {
      fmt::print("❌ {}\n", key.error().message);
      return 1;
    }
    fmt::print("✅ 分享密钥已更换，之前分享的链接和浏览器中保存的凭据立即失效\n");
  }

  const security::LinkHosts hosts = security::CurrentLinkHosts(*listen);
  if (hosts.LoopbackOnly) {
    fmt::print(
        "⚠️  当前监听地址 {} 只允许本机访问，其他设备无法打开相册\n",
        cfg->ListenAddr);
    fmt::print("💡 请在配置文件 {} 中设置 listen_addr = \"0.0.0.0:{}\"，然后重启服务\n",
               config::kConfigPath, listen->Port);
    // Advice, not a failure: the configuration loaded and nothing went wrong.
    return 0;
  }
  if (hosts.Hosts.empty()) {
    fmt::print("❌ 未找到本机的局域网 IPv4 地址，无法生成分享链接\n");
    fmt::print("💡 请连接网络后重试\n");
    return 1;
  }

  std::string warning;
  auto key = security::LoadOrCreateShareKey(keyPath, &warning);
  if (!warning.empty()) fmt::print("{}\n", warning);
  if (!key) {
    fmt::print("❌ {}\n", key.error().message);
    return 1;
  }
  std::vector<std::string> links;
  links.reserve(hosts.Hosts.size());
  for (const std::string& host : hosts.Hosts) {
    links.push_back(security::ShareLink(host, listen->Port, cfg->BasePath, *key));
  }

  fmt::print("🔗 分享链接（与本机在同一网络中的手机或电脑可以打开）:\n");
  for (const std::string& link : links) fmt::print("📍 {}\n", link);
  if (!cfg->EnableWebServer) {
    fmt::print(
        "⚠️  "
        "配置文件中未启用Web服务器，启用并重启服务后链接才能打开\n");
  } else if (!tasks::ServiceAnswers(tasks::EndpointFor(&*cfg))) {
    fmt::print("⚠️  服务未运行，请先启动服务，链接才能打开\n");
  }
  if (platform::IsTerminal(STDOUT_FILENO)) printQr(links.front());
  fmt::print(
      "⚠️  "
      "链接中的密钥相当于密码：拿到链接的人都能浏览相册，请只分享给信任的人\n");
  fmt::print("💡 如需让已分享的链接全部失效，请运行 kel-varda share --reset\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace kv::app
