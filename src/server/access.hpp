#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "security/hosts.hpp"
#include "security/middleware.hpp"
#include "security/share.hpp"
#include "security/share_key.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// Where the gate learns this machine's host name and interface addresses.
using MachineNamesSource = std::function<security::MachineNames()>;

// This machine's names as the system gives them now.
security::MachineNames SystemMachineNames();

// Stands in front of every route. On every listener, a request whose Host is not one of this
// machine's names gets 421 (one without Host goes on). Every request but this machine's own
// visits (security::KeyRule) needs the share key: the share link answers 303 to the same path
// on this site without the key and sets the cookie, the cookie admits every route, anything
// else gets 401 with a page telling how to get a link, and past 10 wrong keys in a clock
// minute a client gets 429. A share key file that had to be replaced is reported in the log.
class AccessGate {
 public:
  // `resolve` tells whether the listen address's host reaches other machines.
  AccessGate(const config::Config& cfg, std::string shareKeyPath, MachineNamesSource names,
             const security::HostResolver& resolve);
  AccessGate(const AccessGate&) = delete;
  AccessGate& operator=(const AccessGate&) = delete;

  // True when the request may go on; otherwise `resp` holds the gate's answer. `client` is
  // the rate limiter's client address.
  bool Admit(const Request& req, Response& resp, const std::string& client,
             security::Clock::time_point now);

  bool BeyondLoopback() const { return m_beyondLoopback; }

 private:
  // True when a Host field's value names one of this machine's names.
  bool hostAllowed(std::string_view hostField, security::Clock::time_point now);
  bool admitVisitor(const Request& req, Response& resp, const std::string& client,
                    security::Clock::time_point now);
  std::shared_ptr<const security::HostTable> buildTable() const;

  std::string m_listenHost;
  bool m_beyondLoopback;
  security::KeyRule m_keyRule;
  std::vector<std::string> m_allowedHosts;
  std::string m_basePath;
  MachineNamesSource m_names;
  std::shared_mutex m_tableMutex;
  std::shared_ptr<const security::HostTable> m_table;
  security::Clock::time_point m_refreshedAt;
  security::ShareKeyStore m_keys;
  security::RateLimiter m_wrongKeys;
};

}  // namespace kv::server
