#include "server/router.hpp"

#include <chrono>
#include <ctime>

#include "cos/url.hpp"
#include "models/types.hpp"
#include "server/health.hpp"
#include "server/page.hpp"
#include "server/photo.hpp"

#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace kv::server {
namespace {

// Everything served below the base path besides the page itself; the path check admits these
// and nothing else.
constexpr std::string_view kServedPaths[] = {"/list.json", "/health"};

constexpr long kRateLimit = 100;
constexpr auto kRateWindow = std::chrono::minutes(1);
// Scrolling through a large gallery asks for hundreds of pictures a minute; each costs a
// signature of a few microseconds, so a far larger budget than the page's is safe.
constexpr long kPictureRateLimit = 1000;

}  // namespace

std::string MuxCleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rootedPath = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = platform::CleanPath(rootedPath);
  if (rootedPath.back() == '/' && np != "/") np += '/';
  return np;
}

void WriteRedirect(Response& resp, const Request& req, std::string_view target,
                   std::string_view rawQuery) {
  std::string location = EscapeURLPath(target);
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  resp.status = 301;
  if (req.method == "GET" || req.method == "HEAD") {
    resp.Set("Content-Type", "text/html; charset=utf-8");
  }
  resp.Set("Location", location);
  resp.ClearBody();
  if (req.method == "GET") {
    resp.AppendOwned("<a href=\"" + platform::EscapeMarkup(location, true) +
                     "\">Moved Permanently</a>.\n\n");
  }
}

std::optional<std::string_view> PhotoKey(std::string_view basePath, std::string_view path) {
  // The base is matched as text, as the other served paths are; the key is taken as it stands,
  // since object keys may hold "//", "." or names the path check refuses.
  std::string base = platform::CleanPath(basePath);
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  if (!security::ValidatePath(base, base) || !path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  if (base.back() != '/') {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (!rest.starts_with("photo/")) return std::nullopt;
  return rest.substr(6);
}

Handler::Handler(config::Config cfg)
    : Handler(std::move(cfg), security::ShareKeyPath(), SystemMachineNames) {}

Handler::Handler(config::Config cfg, std::string shareKeyPath, MachineNamesSource names)
    : m_cfg(std::move(cfg)),
      m_httpPictureOrigin(cos::HttpPictureOrigin(m_cfg)),
      m_signer(cos::ObjectSigner::Create(m_cfg)),
      m_gate(m_cfg, std::move(shareKeyPath), std::move(names)) {}

void Handler::PrepareCatalogue() { m_cache.StartPreparing(models::kCataloguePath); }

void Handler::Serve(const Request& req, Response& resp) {
  std::string nonce = security::generateNonce();
  bool plainHttpName = !IsLoopbackHostName(req.Header("Host"));
  for (auto& [name, value] :
       security::SecurityHeaderValues(nonce, m_httpPictureOrigin, plainHttpName)) {
    resp.Set(name, std::move(value));
  }
  std::string client = security::getClientIP(req.Header("X-Forwarded-For"), req.Header("X-Real-IP"),
                                             req.remoteAddr, req.peerIsLoopback);
  auto now = security::Clock::now();
  if (!m_gate.Admit(req, resp, client, now)) return;
  if (m_cfg.PrivateBucket && (req.method == "GET" || req.method == "HEAD")) {
    if (auto key = PhotoKey(m_cfg.BasePath, req.path)) {
      servePhoto(req, resp, client, *key, now);
      return;
    }
  }
  if (!m_limiter.AllowRequest(client, kRateLimit, kRateWindow)) {
    WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
    return;
  }
  if (std::string clean = MuxCleanPath(req.path); clean != req.path) {
    WriteRedirect(resp, req, clean, req.rawQuery);
    return;
  }
  route(req, resp, nonce);
}

void Handler::servePhoto(const Request& req, Response& resp, const std::string& client,
                         std::string_view key, security::Clock::time_point now) {
  // One limiter entry per client and clock minute: a fixed budget each minute, where the
  // page limiter's "in a row" count would end a long browsing session however slowly it went.
  // Entries of past minutes sit idle and are swept like any idle client.
  auto minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  if (!m_pictureLimiter.AllowRequest(client + '\n' + std::to_string(minute), kPictureRateLimit,
                                     kRateWindow, now)) {
    WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
    return;
  }
  if (!m_signer) {
    WritePlainError(resp, 500, "生成图片地址失败: " + m_signer.error().message);
    return;
  }
  HandlePhoto(resp, req, m_cfg, *m_signer, key, std::time(nullptr));
}

void Handler::route(const Request& req, Response& resp, std::string_view nonce) {
  if (req.method != "GET" && req.method != "HEAD") {
    WritePlainError(resp, 405, "方法不允许");
    return;
  }
  auto [allowed, ok] = security::IsAllowedPath(m_cfg.BasePath, req.path, kServedPaths);
  if (!ok) {
    WritePlainError(resp, 404, "404 page not found");
    return;
  }
  if (allowed == "/") {
    if (m_cfg.BasePath != "/" && req.path != m_cfg.BasePath) {
      WriteRedirect(resp, req, m_cfg.BasePath, "");
      return;
    }
    HandleGallery(resp, req, m_cfg, m_cfg.BasePath, nonce);
  } else if (allowed == "/health") {
    HandleHealth(resp, req, m_cfg, &m_healthFacts);
  } else if (allowed == "/list.json") {
    HandleJSON(resp, req, m_cfg, m_cache);
  } else {
    WritePlainError(resp, 404, "404 page not found");
  }
}

}  // namespace kv::server
