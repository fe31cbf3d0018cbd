#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/result.hpp"

namespace kv::security {

// How devices other than this machine get into the gallery: the share link carries the key
// in a query parameter, the gate trades it for a cookie, and the cookie admits from then on.
// Everything that writes, reads or decides about that protocol takes its facts from here.

// The query parameter of a share link that carries the key.
inline constexpr std::string_view kShareKeyParam = "key";

// The cookie that carries the key once a visitor has opened a share link.
inline constexpr std::string_view kShareCookie = "kv_share";

// The names by which a request says it is this machine's own visit over loopback (as
// NormalizeHost writes them): the names browsers also treat as secure over plain HTTP.
inline constexpr std::array<std::string_view, 3> kLoopbackNames = {"localhost", "127.0.0.1",
                                                                   "[::1]"};

// True when a host in NormalizeHost's form is one of kLoopbackNames.
bool IsLoopbackName(std::string_view normalizedHost);

// True when a Host value (with or without a port) names this machine by one of
// kLoopbackNames, or is absent (empty).
bool IsLoopbackHostName(std::string_view host);

// Gives a name's addresses; a failure reads as "no addresses known".
using HostResolver = std::function<Result<std::vector<std::string>>(const std::string&)>;

// True when a listener on `listenHost` (the host of listen_addr, brackets removed; empty for
// every interface) takes connections from other machines. A name counts as this machine's
// alone only when it is "localhost" or resolves, as the listener resolves it, to loopback
// addresses only (as a host's own name mapped to 127.0.1.1 does); one that resolves to
// nothing counts as reaching beyond.
bool ReachesOtherMachines(std::string_view listenHost, const HostResolver& resolve);

// Which requests need the share key on one listener. Only a visit of this machine's own is
// let in without it: a loopback peer whose Host is a loopback name, or, on a listener that
// only this machine reaches, the listener's own host. Every other request needs the key,
// among them those a reverse proxy on this machine hands over from loopback under its public
// name.
class KeyRule {
 public:
  KeyRule(std::string_view listenHost, bool reachesOtherMachines);

  bool NeedsKey(bool peerIsLoopback, std::string_view host) const;

 private:
  std::string m_ownName;  // NormalizeHost form; empty when the listener reaches beyond
};

// The hosts under which devices other than this machine reach a listener.
struct LinkHosts {
  // The listener accepts this machine only (ReachesOtherMachines is false): no host.
  bool LoopbackOnly = false;
  std::vector<std::string> Hosts;
};

// Where a listener is reached from other devices. A wildcard (empty host, "0.0.0.0", "::")
// gives each of `machineIPv4` (this machine's non-loopback IPv4 addresses); a specific
// address gives that address alone; a name that reaches beyond loopback gives the name as
// written.
LinkHosts LinkHostsFor(const config::ListenAddress& listen,
                       const std::vector<std::string>& machineIPv4, const HostResolver& resolve);

// LinkHostsFor with this machine's interfaces and the system's resolver.
LinkHosts CurrentLinkHosts(const config::ListenAddress& listen);

// The share link: "http://HOST:PORT<base_path>?key=KEY", an IPv6 host in brackets; bytes of
// the base path and the key outside the URL-safe set are percent-escaped.
std::string ShareLink(std::string_view host, int port, std::string_view basePath,
                      std::string_view key);

// The Set-Cookie value that hands a visitor the share key for a year, for every path of the
// gallery at `basePath`.
std::string ShareCookieHeader(std::string_view key, std::string_view basePath);

// The Cookie header value that presents the share key, as a browser sends it after a link.
std::string ShareCookieValue(std::string_view key);

// Where the answer to a share link sends the browser: `escapedPath` (the request's path,
// percent-escaped) with `query` (without the key) after a "?" when not empty, always a
// path on this same site: leading "/"s collapse into one, so no "//host" can name another.
std::string LinkLanding(std::string_view escapedPath, std::string_view query);

}  // namespace kv::security
