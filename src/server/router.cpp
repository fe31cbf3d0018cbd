#include "server/router.hpp"

#include <chrono>
#include <ctime>

#include "cos/url.hpp"
#include "models/types.hpp"
#include "server/health.hpp"
#include "server/page.hpp"
#include "server/photo.hpp"

#include "platform/net.hpp"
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

// Stands for the nonce in the preset security fields; no configured value can hold it, since
// configuration values with control characters are refused.
constexpr std::string_view kNonceMark = "\x01nonce\x01";

PresetHeaders securityPreset(std::string_view httpPictureOrigin, bool plainHttpName) {
  return {security::SecurityHeaderValues(std::string(kNonceMark), httpPictureOrigin, plainHttpName),
          kNonceMark};
}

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
      m_loopbackNameHeaders(securityPreset(m_httpPictureOrigin, false)),
      m_otherNameHeaders(securityPreset(m_httpPictureOrigin, true)),
      m_signer(cos::ObjectSigner::Create(m_cfg)),
      m_gate(m_cfg, std::move(shareKeyPath), std::move(names), platform::ResolveHostAddresses),
      // Visitors ask for the catalogue all the time and it changes once a day: its version
      // comes from the system's change reports, not a look-up per request. Where there are
      // none, every request still sees the file as it is now.
      m_cache(photos::kStorePath, kDetailsGap,
              platform::FileVersionPolicy{true, std::chrono::milliseconds(0)}),
      m_healthFacts(&m_cache.CatalogueFile()) {
  PrepareGalleryPage();
  // The base path itself and the served paths below it, each as the gallery writes it; a
  // path goes into the table only when the full check gives it no redirect, so the table
  // answers exactly as the check would.
  std::string base = m_cfg.BasePath;
  std::string dir = base.ends_with('/') ? base : base + '/';
  std::vector<std::string> candidates = {base};
  for (std::string_view served : kServedPaths)
    candidates.push_back(dir + std::string(served.substr(1)));
  for (const auto& path : candidates) {
    if (MuxCleanPath(path) != path) continue;
    m_knownPaths.emplace_back(path, routeOf(path));
  }
}

void Handler::PrepareCatalogue() { m_cache.StartPreparing(models::kCataloguePath); }

bool Handler::Serve(const Request& req, Response& resp) {
  char nonce[security::kNonceSize];
  security::generateNonce(nonce);
  const std::string_view nonceText(nonce, sizeof nonce);
  std::string_view host = req.Header("Host");
  resp.UsePreset(security::IsLoopbackHostName(host) ? &m_loopbackNameHeaders : &m_otherNameHeaders,
                 nonceText);
  std::string client = security::getClientIP(req.Header("X-Forwarded-For"), req.Header("X-Real-IP"),
                                             req.remoteAddr, req.peerIsLoopback);
  auto now = security::Clock::now();
  if (!m_gate.Admit(req, resp, client, now)) return false;
  if (m_cfg.PrivateBucket && (req.method == "GET" || req.method == "HEAD")) {
    if (auto key = PhotoKey(m_cfg.BasePath, req.path)) {
      servePhoto(req, resp, client, *key, now);
      return true;
    }
  }
  if (!m_limiter.AllowRequest(client, kRateLimit, kRateWindow)) {
    WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
    return true;
  }
  route(req, resp, nonceText);
  return true;
}

void Handler::servePhoto(const Request& req, Response& resp, const std::string& client,
                         std::string_view key, security::Clock::time_point now) {
  // A fixed budget each minute: the page limiter's "in a row" count would end a long
  // browsing session however slowly it went.
  if (!m_pictureLimiter.AllowRequest(security::PerMinuteKey(client, now), kPictureRateLimit,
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

Handler::Route Handler::routeOf(std::string_view path) const {
  auto [allowed, ok] = security::IsAllowedPath(m_cfg.BasePath, path, kServedPaths);
  if (!ok) return Route::kNotFound;
  if (allowed == "/") {
    return m_cfg.BasePath != "/" && path != m_cfg.BasePath ? Route::kPageRedirect : Route::kPage;
  }
  if (allowed == "/health") return Route::kHealth;
  if (allowed == "/list.json") return Route::kCatalogue;
  return Route::kNotFound;
}

void Handler::route(const Request& req, Response& resp, std::string_view nonce) {
  std::optional<Route> known;
  for (const auto& [path, r] : m_knownPaths) {
    if (path == req.path) known = r;
  }
  if (!known) {
    if (std::string clean = MuxCleanPath(req.path); clean != req.path) {
      WriteRedirect(resp, req, clean, req.rawQuery);
      return;
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    WritePlainError(resp, 405, "方法不允许");
    return;
  }
  switch (known ? *known : routeOf(req.path)) {
    case Route::kPage:
      HandleGallery(resp, req, m_cfg, nonce);
      return;
    case Route::kPageRedirect:
      WriteRedirect(resp, req, m_cfg.BasePath, "");
      return;
    case Route::kHealth:
      HandleHealth(resp, req, m_cfg, m_healthFacts);
      return;
    case Route::kCatalogue:
      HandleJSON(resp, req, m_cache);
      return;
    case Route::kNotFound:
      WritePlainError(resp, 404, "404 page not found");
      return;
  }
}

}  // namespace kv::server
