#include "security/middleware.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>

#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace kv::security {
namespace {

constexpr std::size_t kCleanupThreshold = 100;
constexpr auto kIdleExpiry = std::chrono::minutes(5);
constexpr auto kCleanupInterval = std::chrono::seconds(1);

constexpr std::array<std::string_view, 9> kDangerousComponents = {
    "..", "~", "$HOME", "%HOME", "etc", "bin", "usr", "var", "tmp"};

std::string rooted(std::string s) {
  if (s.empty() || s.front() != '/') s.insert(s.begin(), '/');
  return s;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Fills `out` from the secure source. A RAND_bytes call costs a few microseconds (locks, a
// fork check, the generator's setup), a twentieth of a whole answer's time; each thread draws
// a block at once and hands out each of its bytes once, with the same source and strength.
// Nothing forks without exec, so no copy of a block reaches another process.
bool secureRandom(unsigned char (&out)[16]) {
  thread_local std::array<unsigned char, 4096> block;
  thread_local std::size_t used = block.size();
  if (used + sizeof out > block.size()) {
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) return false;
    used = 0;
  }
  std::memcpy(out, block.data() + used, sizeof out);
  std::memset(block.data() + used, 0, sizeof out);
  used += sizeof out;
  return true;
}

}  // namespace

void generateNonce(std::span<char, kNonceSize> out) {
  unsigned char bytes[16];
  if (!secureRandom(bytes)) {
    // The secure source does not fail on supported systems; fall back rather than serve
    // without a nonce.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char* o = out.data();
  for (std::size_t i = 0; i < 15; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  unsigned v = bytes[15] << 16;
  *o++ = kAlphabet[(v >> 18) & 63];
  *o++ = kAlphabet[(v >> 12) & 63];
  *o++ = '=';
  *o++ = '=';
}

std::string generateNonce() {
  std::string out(kNonceSize, '\0');
  generateNonce(std::span<char, kNonceSize>(out.data(), kNonceSize));
  return out;
}

std::vector<std::pair<std::string_view, std::string>> SecurityHeaderValues(
    const std::string& nonce, std::string_view httpPictureOrigin, bool plainHttpName) {
  std::string csp = "default-src 'self'; img-src 'self' data: https:";
  if (!httpPictureOrigin.empty()) {
    csp += ' ';
    csp += httpPictureOrigin;
  }
  csp += "; script-src 'self' 'nonce-" + nonce +
         "'; style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; object-src "
         "'none'; base-uri 'self'; form-action 'self'";
  if (httpPictureOrigin.empty() && !plainHttpName) csp += "; upgrade-insecure-requests";
  return {
      {"X-Content-Security-Nonce", nonce},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Content-Security-Policy", std::move(csp)},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy",
       "geolocation=(), microphone=(), camera=(), payment=(), usb=(), magnetometer=(), "
       "gyroscope=(), accelerometer=()"},
  };
}

bool RateLimiter::AllowRequest(const std::string& client, long limit, Clock::duration window,
                               Clock::time_point now) {
  std::unique_lock lock(m_mutex);
  if (m_clients.size() > kCleanupThreshold) {
    // A full scan on every request would make each one cost O(clients). Sweeping at most once
    // a second, or when the table has doubled, bounds the table just as well and changes no
    // decision while the window is no longer than the expiry: an entry idle past the expiry
    // is then also past the window, so it restarts at 1 exactly as a removed one would. With
    // a longer window a skipped sweep could keep the table above 100 where an eager one would
    // not, and a later sweep drop an entry still inside the window: such windows sweep always.
    if (window > kIdleExpiry || now - m_lastCleanup >= kCleanupInterval ||
        m_clients.size() >= 2 * m_sizeAfterCleanup) {
      cleanupExpired(now);
    }
  }
  auto [it, inserted] = m_clients.try_emplace(client);
  if (inserted) {
    it->second.seen = m_recency.insert(m_recency.begin(), &it->first);
    if (m_clients.size() > m_maxClients) erase(m_clients.find(*m_recency.back()));
  } else {
    m_recency.splice(m_recency.begin(), m_recency, it->second.seen);
  }
  ClientInfo& info = it->second.info;
  if (inserted || now - info.lastTime > window) {
    info.requests = 1;
    info.lastTime = now;
    return true;
  }
  if (info.requests >= limit) return false;
  ++info.requests;
  info.lastTime = now;
  return true;
}

void RateLimiter::erase(Table::iterator it) {
  m_recency.erase(it->second.seen);
  m_clients.erase(it);
}

void RateLimiter::cleanupExpired(Clock::time_point now) {
  for (auto it = m_clients.begin(); it != m_clients.end();) {
    auto next = std::next(it);
    if (now - it->second.info.lastTime > kIdleExpiry) erase(it);
    it = next;
  }
  m_lastCleanup = now;
  m_sizeAfterCleanup = m_clients.size();
}

bool RateLimiter::Exhausted(const std::string& client, long limit, Clock::duration window,
                            Clock::time_point now) const {
  std::shared_lock lock(m_mutex);
  auto it = m_clients.find(client);
  if (it == m_clients.end()) return false;
  return now - it->second.info.lastTime <= window && it->second.info.requests >= limit;
}

std::size_t RateLimiter::size() const {
  std::shared_lock lock(m_mutex);
  return m_clients.size();
}

std::string PerMinuteKey(std::string_view client, Clock::time_point now) {
  auto minute = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  std::string key(client);
  key += '\n';
  key += std::to_string(minute);
  return key;
}

std::string getClientIP(std::string_view forwardedFor, std::string_view realIP,
                        std::string_view remoteAddr, bool peerIsLoopback) {
  // Forwarding headers are only believed from a local reverse proxy: any other peer could
  // name itself anything and dodge the limit.
  // The key is stored for minutes; a header may be kilobytes long. No address is longer than
  // the cut, so it changes nothing for a real proxy.
  auto key = [](std::string_view s) { return std::string(s.substr(0, kMaxClientKey)); };
  if (peerIsLoopback) {
    if (!forwardedFor.empty()) {
      auto comma = forwardedFor.find(',');
      return key(platform::TrimSpace(forwardedFor.substr(0, comma), platform::SpaceSet::kAscii));
    }
    if (!realIP.empty()) return key(platform::TrimSpace(realIP, platform::SpaceSet::kAscii));
  }
  auto colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

bool ValidatePath(std::string_view basePath, std::string_view requestPath) {
  std::string base = rooted(platform::CleanPath(basePath));
  std::string req = platform::CleanPath(requestPath);
  if (!hasPrefix(req, base)) return false;
  std::size_t i = 0;
  while (i <= req.size()) {
    std::size_t j = req.find('/', i);
    if (j == std::string::npos) j = req.size();
    std::string_view elem = std::string_view(req).substr(i, j - i);
    if (!elem.empty()) {
      for (std::string_view bad : kDangerousComponents) {
        if (elem == bad) return false;
      }
    }
    i = j + 1;
  }
  return true;
}

std::pair<std::string, bool> IsAllowedPath(std::string_view basePath, std::string_view requestPath,
                                           std::span<const std::string_view> served) {
  std::string base = rooted(platform::CleanPath(basePath));
  std::string req = rooted(platform::CleanPath(requestPath));
  if (!ValidatePath(base, req)) return {"", false};
  if (req == "/") return {"/", true};
  if (!hasPrefix(req, base)) return {"", false};
  std::string rest = req.substr(base.size());
  if (rest.empty()) return {"/", true};
  rest = rooted(std::move(rest));
  if (std::find(served.begin(), served.end(), rest) != served.end()) return {rest, true};
  return {"", false};
}

}  // namespace kv::security
