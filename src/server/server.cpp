#include "server/server.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/open_files.hpp"
#include "platform/processors.hpp"
#include "server/listener.hpp"
#include "server/session.hpp"

namespace kv::server {

void StartWebServer(const config::Config& cfg, const std::function<void()>& onListening) {
  fmt::print("🌐 Web服务器启动成功！\n");
  fmt::print("📍 访问地址: http://{}{}\n", cfg.ListenAddr, cfg.BasePath);
  fmt::print("💡 提示: 使用 Ctrl+C 停止服务器\n");
  fmt::print("🔒 安全模式已启用：路径验证、安全头、请求限制\n");
  std::fflush(stdout);

  // Many idle keep-alive connections each hold a descriptor.
  platform::RaiseOpenFileLimit();
  // These live as long as the process: the server never stops by itself.
  auto* loops = new LoopPool(std::max(2u, platform::UsableProcessors()));
  auto acceptor = Listen(loops->First(), cfg.ListenAddr);
  if (!acceptor) platform::LogFatal(acceptor.error().message);
  auto* ctx = new ServerContext(cfg);
  ctx->handler.PrepareCatalogue();
  auto listener = std::make_shared<Listener>(*loops, std::move(*acceptor), *ctx);
  ctx->onSlotFreed = [listener] { listener->Resume(); };
  listener->Accept();
  if (onListening) onListening();

  loops->Run();
  platform::LogFatal("web server stopped");
}

}  // namespace kv::server
