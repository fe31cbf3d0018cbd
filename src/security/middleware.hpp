#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kv::security {

using Clock = std::chrono::steady_clock;

// A fresh nonce: 16 random bytes in padded URL-safe Base64 (24 characters).
std::string generateNonce();

// The security headers every response carries, in order, for the given nonce.
std::vector<std::pair<std::string_view, std::string>> SecurityHeaderValues(
    const std::string& nonce);

// One client's run of admitted requests.
struct ClientInfo {
  long requests = 0;
  Clock::time_point lastTime;
};

// Counts requests per client address and refuses a client that made too many in a row.
class RateLimiter {
 public:
  // Admits or refuses one request of `client` at `now`: up to `limit` in a row while no gap
  // between admitted requests exceeds `window`.
  bool AllowRequest(const std::string& client, long limit, Clock::duration window,
                    Clock::time_point now);
  bool AllowRequest(const std::string& client, long limit, Clock::duration window) {
    return AllowRequest(client, limit, window, Clock::now());
  }
  std::size_t size() const;

 private:
  // Removes clients idle for more than five minutes; the caller holds the lock.
  void cleanupExpired(Clock::time_point now);

  mutable std::shared_mutex m_mutex;
  std::unordered_map<std::string, ClientInfo> m_clients;
  Clock::time_point m_lastCleanup{};
  std::size_t m_sizeAfterCleanup = 0;
};

// The client address: X-Forwarded-For's first entry or X-Real-IP when the connection comes
// from a loopback proxy, otherwise the connection's own address (the text before its last ":").
std::string getClientIP(std::string_view forwardedFor, std::string_view realIP,
                        std::string_view remoteAddr, bool peerIsLoopback);

// Maps a request path under the base path to "/", "/list.json" or "/health"; {"" , false}
// when it is refused.
std::pair<std::string, bool> IsAllowedPath(std::string_view basePath, std::string_view requestPath);

// True when the request path lies under the base path and holds no refused element.
bool ValidatePath(std::string_view basePath, std::string_view requestPath);

}  // namespace kv::security
