#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv::security {

using Clock = std::chrono::steady_clock;

// A fresh nonce: 16 random bytes in padded URL-safe Base64 (24 characters).
std::string generateNonce();
inline constexpr std::size_t kNonceSize = 24;
// The same, written to `out` without allocating.
void generateNonce(std::span<char, kNonceSize> out);

// The security headers every response carries, in order, for the given nonce. A plain-http
// picture origin ("http://host:port", or "" when pictures come over https) is named in img-src,
// and the policy then leaves out upgrade-insecure-requests, which would send those picture
// requests to https and break them. It is left out too when `plainHttpName` (the page was
// asked for by a name other than a loopback one, such as this machine's address on the home
// network): browsers exempt only loopback names from the upgrade, and the gallery has no https
// to be upgraded to.
std::vector<std::pair<std::string_view, std::string>> SecurityHeaderValues(
    const std::string& nonce, std::string_view httpPictureOrigin = {}, bool plainHttpName = false);

// One client's run of admitted requests.
struct ClientInfo {
  long requests = 0;
  Clock::time_point lastTime;
};

// Counts requests per client address and refuses a client that made too many in a row.
// The table holds at most `maxClients` entries: past that, the least recently seen client
// is forgotten first (and starts afresh if it comes back).
class RateLimiter {
 public:
  static constexpr std::size_t kMaxClients = 100'000;

  explicit RateLimiter(std::size_t maxClients = kMaxClients)
      : m_maxClients(std::max<std::size_t>(maxClients, 1)) {}

  // Admits or refuses one request of `client` at `now`: up to `limit` in a row while no gap
  // between admitted requests exceeds `window`.
  bool AllowRequest(const std::string& client, long limit, Clock::duration window,
                    Clock::time_point now);
  bool AllowRequest(const std::string& client, long limit, Clock::duration window) {
    return AllowRequest(client, limit, window, Clock::now());
  }
  // True when `client`'s run has reached `limit` and is still within `window` at `now`, so its
  // next request would be refused; counts nothing.
  bool Exhausted(const std::string& client, long limit, Clock::duration window,
                 Clock::time_point now) const;
  std::size_t size() const;

 private:
  // Clients from the most recently seen to the least, by their key in the table (a table
  // node, and so its key, never moves while it is in the table).
  using Recency = std::list<const std::string*>;
  struct Entry {
    ClientInfo info;
    Recency::iterator seen;
  };
  using Table = std::unordered_map<std::string, Entry>;

  // Removes clients idle for more than five minutes; the caller holds the lock.
  void cleanupExpired(Clock::time_point now);
  void erase(Table::iterator it);

  mutable std::shared_mutex m_mutex;
  std::size_t m_maxClients;
  Table m_clients;
  Recency m_recency;
  Clock::time_point m_lastCleanup{};
  std::size_t m_sizeAfterCleanup = 0;
};

// The limiter key of `client` in the clock minute of `now`: counted under it, the client has a
// fixed budget each minute, where a run "in a row" would never end for a steady client.
// Entries of past minutes sit idle and are swept like any idle client.
std::string PerMinuteKey(std::string_view client, Clock::time_point now);

// The longest client key kept: a forwarded address is cut to this many bytes, so a client
// cannot make the table hold large keys.
inline constexpr std::size_t kMaxClientKey = 64;

// The client address: X-Forwarded-For's first entry or X-Real-IP when the connection comes
// from a loopback proxy (at most kMaxClientKey bytes of it), otherwise the connection's own
// address (the text before its last ":").
std::string getClientIP(std::string_view forwardedFor, std::string_view realIP,
                        std::string_view remoteAddr, bool peerIsLoopback);

// Maps a request path under the base path to "/" (the base itself) or to the one of `served`
// (rooted paths below the base, such as "/list.json") that it names; {"", false} when it is
// refused: outside the base, holding a refused element, or naming nothing served.
std::pair<std::string, bool> IsAllowedPath(std::string_view basePath, std::string_view requestPath,
                                           std::span<const std::string_view> served);

// True when the request path lies under the base path and holds no refused element.
bool ValidatePath(std::string_view basePath, std::string_view requestPath);

}  // namespace kv::security
