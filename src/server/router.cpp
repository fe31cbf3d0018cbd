#include "server/router.hpp"

#include <chrono>

#include "platform/paths.hpp"

namespace kv::server {
namespace {

constexpr long kRateLimit = 100;
constexpr auto kRateWindow = std::chrono::minutes(1);

bool keepInPath(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
         c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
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
  std::string location = escapePath(target);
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
    resp.AppendOwned("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

Handler::Handler(config::Config cfg) : m_cfg(std::move(cfg)) {}

void Handler::Serve(const Request& req, Response& resp) {
  for (auto& [name, value] : security::SecurityHeaderValues(security::generateNonce())) {
    resp.Set(name, std::move(value));
  }
  std::string client = security::getClientIP(req.Header("X-Forwarded-For"), req.Header("X-Real-IP"),
                                             req.remoteAddr, req.peerIsLoopback);
  if (!m_limiter.AllowRequest(client, kRateLimit, kRateWindow)) {
    WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
    return;
  }
  if (std::string clean = MuxCleanPath(req.path); clean != req.path) {
    WriteRedirect(resp, req, clean, req.rawQuery);
    return;
  }
  route(req, resp);
}

void Handler::route(const Request& req, Response& resp) {
  if (req.method != "GET" && req.method != "HEAD") {
    WritePlainError(resp, 405, "方法不允许");
    return;
  }
  auto [allowed, ok] = security::IsAllowedPath(m_cfg.BasePath, req.path);
  if (!ok) {
    WritePlainError(resp, 404, "404 page not found");
    return;
  }
  if (allowed == "/") {
    if (m_cfg.BasePath != "/" && req.path != m_cfg.BasePath) {
      WriteRedirect(resp, req, m_cfg.BasePath, "");
      return;
    }
    HandleGallery(resp, req, m_cfg, m_cfg.BasePath);
  } else if (allowed == "/health") {
    HandleHealth(resp, req, m_cfg);
  } else if (allowed == "/list.json") {
    HandleJSON(resp, req, m_cfg, m_cache);
  } else {
    WritePlainError(resp, 404, "404 page not found");
  }
}

}  // namespace kv::server
