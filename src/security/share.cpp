#include "security/share.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/net.hpp"
#include "platform/text.hpp"
#include "security/hosts.hpp"

namespace kv::security {
namespace {

constexpr int kCookieMaxAgeSeconds = 365 * 24 * 60 * 60;

// A share link's parts: the base path keeps its "/", the key is escaped whole.
constexpr platform::KeptBytes kLinkPathBytes{"/"};
constexpr platform::KeptBytes kUnreserved;

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost" or "127.0.0.1", with or without a port, as browsers and tools send them: the
// usual local visit, recognised without normalising.
bool plainLoopbackHost(std::string_view host) {
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || !allDigits(port)) return false;
    host = host.substr(0, colon);
  }
  return host == kLoopbackNames[0] || host == kLoopbackNames[1];
}

std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

// The cookie's path: the base path without a trailing "/", so "/gallery" and "/gallery/"
// both carry it; "/" when the base holds bytes a cookie path cannot carry as the browser
// sends them.
std::string cookiePath(std::string_view basePath) {
  std::string path(basePath);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/') return "/";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ';' || c == ',' || c == '%') return "/";
  }
  return path;
}

}  // namespace

bool IsLoopbackName(std::string_view normalizedHost) {
  return std::find(kLoopbackNames.begin(), kLoopbackNames.end(), normalizedHost) !=
         kLoopbackNames.end();
}

bool IsLoopbackHostName(std::string_view host) {
  if (host.empty() || plainLoopbackHost(host)) return true;
  auto normalized = NormalizeHost(host);
  return normalized && IsLoopbackName(*normalized);
}

bool ReachesOtherMachines(std::string_view listenHost, const HostResolver& resolve) {
  if (listenHost.empty()) return true;
  const std::string host(listenHost);
  switch (platform::ClassifyAddress(host)) {
    case platform::AddressKind::kUnspecified:
    case platform::AddressKind::kOther:
      return true;
    case platform::AddressKind::kLoopback:
      return false;
    case platform::AddressKind::kName:
      break;
  }
  if (platform::EqualFoldASCII(host, kLoopbackNames[0])) return false;
  // The listener binds what the name resolves to; a name the resolver does not know may
  // resolve to anything by the time it listens, so it keeps the gate shut.
  auto addrs = resolve ? resolve(host) : Result<std::vector<std::string>>(Error{"no resolver"});
  if (!addrs || addrs->empty()) return true;
  return !std::all_of(addrs->begin(), addrs->end(), [](const std::string& a) {
    return platform::ClassifyAddress(a) == platform::AddressKind::kLoopback;
  });
}

KeyRule::KeyRule(std::string_view listenHost, bool reachesOtherMachines) {
  if (reachesOtherMachines) return;
  if (auto own = NormalizeHost(bracketed(listenHost))) m_ownName = std::move(*own);
}

bool KeyRule::NeedsKey(bool peerIsLoopback, std::string_view host) const {
  if (!peerIsLoopback) return true;
  if (IsLoopbackHostName(host)) return false;
  if (m_ownName.empty()) return true;
  auto normalized = NormalizeHost(host);
  return !normalized || *normalized != m_ownName;
}

LinkHosts LinkHostsFor(const config::ListenAddress& listen,
                       const std::vector<std::string>& machineIPv4, const HostResolver& resolve) {
  LinkHosts out;
  if (!ReachesOtherMachines(listen.Host, resolve)) {
    out.LoopbackOnly = true;
    return out;
  }
  const bool wildcard = listen.Host.empty() || platform::ClassifyAddress(listen.Host) ==
                                                   platform::AddressKind::kUnspecified;
  if (wildcard) {
    out.Hosts = machineIPv4;
  } else {
    out.Hosts = {listen.Host};
  }
  return out;
}

LinkHosts CurrentLinkHosts(const config::ListenAddress& listen) {
  auto machine = platform::MachineIPv4Addresses();
  static const std::vector<std::string> kNone;
  return LinkHostsFor(listen, machine ? *machine : kNone, platform::ResolveHostAddresses);
}

std::string ShareLink(std::string_view host, int port, std::string_view basePath,
                      std::string_view key) {
  return fmt::format("http://{}:{}{}?{}={}", bracketed(host), port,
                     platform::PercentEncoded(basePath, kLinkPathBytes), kShareKeyParam,
                     platform::PercentEncoded(key, kUnreserved));
}

std::string ShareCookieHeader(std::string_view key, std::string_view basePath) {
  // No Secure attribute: the gallery is plain HTTP on the home network, and a browser neither
  // stores nor sends a Secure cookie over plain HTTP, so the link would never work.
  return fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax", kShareCookie, key,
                     cookiePath(basePath), kCookieMaxAgeSeconds);
}

std::string ShareCookieValue(std::string_view key) {
  return fmt::format("{}={}", kShareCookie, key);
}

std::string LinkLanding(std::string_view escapedPath, std::string_view query) {
  // "//evil.example/" in a Location is another site's address; the path names this one.
  while (escapedPath.size() > 1 && escapedPath[0] == '/' && escapedPath[1] == '/') {
    escapedPath.remove_prefix(1);
  }
  std::string location =
      escapedPath.starts_with('/') ? std::string(escapedPath) : "/" + std::string(escapedPath);
  if (!query.empty()) {
    location += '?';
    location += query;
  }
  return location;
}

}  // namespace kv::security
