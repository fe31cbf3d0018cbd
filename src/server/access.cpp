#include "server/access.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"
#include "server/query.hpp"

namespace kv::server {
namespace {

constexpr long kWrongKeyLimit = 10;
constexpr auto kWrongKeyWindow = std::chrono::minutes(1);
// A Host the table does not know may be an address the machine gained since (DHCP, another
// Wi-Fi): look again, but not more often than this, so unknown names cannot make every
// request list the interfaces.
constexpr auto kRefreshInterval = std::chrono::seconds(5);

constexpr std::string_view kNeedLinkPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"zh-CN\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>需要分享链接</title>\n"
    "</head>\n"
    "<body style=\"font-family: sans-serif; margin: 2em; line-height: 1.6\">\n"
    "<h1>需要分享链接</h1>\n"
    "<p>这个相册只对持有分享链接的设备开放。</p>\n"
    "<p>请在运行相册的电脑上执行 <code>kel-varda share</code>，然后在本设备上打开它显示的链接"
    "（或扫描它显示的二维码）。</p>\n"
    "</body>\n"
    "</html>\n";

// Calls `seen` with each value of cookie `name` in the request's Cookie headers until it
// returns true; gives whether any did, and in `any` whether the cookie was there at all.
template <typename F>
bool anyCookie(const Request& req, std::string_view name, bool& any, F seen) {
  // Every request from another machine parses its cookies: the optional white space around
  // their parts is spaces and tabs only, cheaper to trim than the spaces a user may type.
  auto ows = [](std::string_view s) { return platform::TrimSpace(s, platform::SpaceSet::kHttp); };
  any = false;
  for (const auto& [header, value] : req.headers) {
    if (!platform::EqualFoldASCII(header, "Cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || ows(pair.substr(0, eq)) != name) continue;
      std::string_view v = ows(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      any = true;
      if (seen(v)) return true;
    }
  }
  return false;
}

std::string listenHostOf(const config::Config& cfg) {
  auto listen = config::ParseListenAddr(cfg.ListenAddr);
  return listen ? listen->Host : std::string();
}

void writeNeedLink(Response& resp) {
  resp.status = 401;
  resp.Del("Content-Length");
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.Set("Cache-Control", "no-store");
  resp.ClearBody();
  resp.AppendStatic(kNeedLinkPage);
}

}  // namespace

security::MachineNames SystemMachineNames() {
  // Without the interfaces' list the names and loopback addresses still let the owner in.
  auto addresses = platform::InterfaceAddresses();
  return {platform::HostName(), addresses ? std::move(*addresses) : std::vector<std::string>{}};
}

AccessGate::AccessGate(const config::Config& cfg, std::string shareKeyPath,
                       MachineNamesSource names, const security::HostResolver& resolve)
    : m_listenHost(listenHostOf(cfg)),
      // An address that does not parse never listens; counting it as reaching beyond
      // loopback keeps the gate shut rather than open.
      m_beyondLoopback(!config::ParseListenAddr(cfg.ListenAddr) ||
                       security::ReachesOtherMachines(m_listenHost, resolve)),
      m_keyRule(m_listenHost, m_beyondLoopback),
      m_allowedHosts(cfg.AllowedHosts),
      m_basePath(cfg.BasePath),
      m_names(std::move(names)),
      m_keys(std::move(shareKeyPath)) {
  m_table = buildTable();
  m_refreshedAt = security::Clock::now();
}

std::shared_ptr<const security::HostTable> AccessGate::buildTable() const {
  security::MachineNames machine = m_names ? m_names() : security::MachineNames{};
  return std::make_shared<const security::HostTable>(m_listenHost, m_beyondLoopback, machine,
                                                     m_allowedHosts);
}

bool AccessGate::hostAllowed(std::string_view hostField, security::Clock::time_point now) {
  // A name already in the table's form (lower-case, no final ".", such as an IPv4 address)
  // is looked up as sent; anything else is normalised first.
  auto colon = hostField.rfind(':');
  std::string_view asSent = hostField.substr(0, colon);
  std::string_view port =
      colon == std::string_view::npos ? std::string_view{} : hostField.substr(colon + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool plain = !asSent.empty() && asSent.back() != '.' &&
               std::all_of(port.begin(), port.end(), digit) &&
               std::all_of(asSent.begin(), asSent.end(), [&](char c) {
                 return (c >= 'a' && c <= 'z') || digit(c) || c == '.' || c == '-';
               });
  std::optional<std::string> normalized;
  if (!plain) {
    normalized = security::NormalizeHost(hostField);
    if (!normalized) return false;
  }
  std::string_view host = plain ? asSent : std::string_view(*normalized);
  // The loopback names are always in the table: skip the lock for the usual local visit.
  if (security::IsLoopbackName(host)) return true;
  {
    // Every request from another machine looks here: readers share the lock.
    std::shared_lock lock(m_tableMutex);
    if (m_table->Allows(host)) return true;
  }
  std::lock_guard lock(m_tableMutex);
  if (m_table->Allows(host)) return true;
  if (now - m_refreshedAt < kRefreshInterval) return false;
  m_table = buildTable();
  m_refreshedAt = now;
  return m_table->Allows(host);
}

bool AccessGate::Admit(const Request& req, Response& resp, const std::string& client,
                       security::Clock::time_point now) {
  std::optional<std::string_view> host;
  bool twoHosts = false;
  for (const auto& [name, value] : req.headers) {
    if (!platform::EqualFoldASCII(name, "Host")) continue;
    if (host) twoHosts = true;
    host = value;
  }
  if (host && (twoHosts || !hostAllowed(*host, now))) {
    WritePlainError(resp, 421,
                    "主机名未被允许：请用本机地址访问，或将其加入配置文件的 allowed_hosts");
    return false;
  }
  if (!m_keyRule.NeedsKey(req.peerIsLoopback, host.value_or(std::string_view{}))) return true;
  return admitVisitor(req, resp, client, now);
}

bool AccessGate::admitVisitor(const Request& req, Response& resp, const std::string& client,
                              security::Clock::time_point now) {
  auto shared = m_keys.CurrentShared();
  if (!shared) {
    platform::Log(shared.error().message);
    WritePlainError(resp, 500, "读取分享密钥失败");
    return false;
  }
  const std::string& key = **shared;
  const QueryParams query(req.rawQuery);
  const std::optional<std::string>* linkKey = query.Find(security::kShareKeyParam);
  bool linkRight = linkKey != nullptr && *linkKey && security::ShareKeyMatches(**linkKey, key);
  bool cookieSent = false;
  bool cookieRight = anyCookie(req, security::kShareCookie, cookieSent, [&](std::string_view v) {
    return security::ShareKeyMatches(v, key);
  });

  // Wrong keys count per client and clock minute. A client past the limit is refused even a
  // right key until the minute ends: otherwise guessing on would still tell right from wrong.
  const std::string limiterKey = security::PerMinuteKey(client, now);
  if (linkRight || cookieRight) {
    if (m_wrongKeys.Exhausted(limiterKey, kWrongKeyLimit, kWrongKeyWindow, now)) {
      WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
      return false;
    }
    if (!linkRight) return true;
    // The link's key goes into the cookie and out of the address bar and history.
    resp.status = 303;
    resp.Set("Location", security::LinkLanding(EscapeURLPath(req.path),
                                               query.Without(security::kShareKeyParam)));
    resp.Set("Set-Cookie", security::ShareCookieHeader(key, m_basePath));
    resp.Set("Cache-Control", "no-store");
    resp.ClearBody();
    return false;
  }
  if ((linkKey != nullptr || cookieSent) &&
      !m_wrongKeys.AllowRequest(limiterKey, kWrongKeyLimit, kWrongKeyWindow, now)) {
    WritePlainError(resp, 429, "请求过于频繁，请稍后再试");
    return false;
  }
  writeNeedLink(resp);
  return false;
}

}  // namespace kv::server
