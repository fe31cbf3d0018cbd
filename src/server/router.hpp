#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "security/middleware.hpp"
#include "server/handlers.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The whole handler chain, from the outside in: security headers, rate limiter (100 requests,
// 1 minute), path cleaning with its redirect, router. Holds the state that lives as long as
// the server.
class Handler {
 public:
  explicit Handler(config::Config cfg);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one request; `resp.deferred` may be left for the caller to run off the I/O threads.
  void Serve(const Request& req, Response& resp);

  const config::Config& config() const { return m_cfg; }

 private:
  void route(const Request& req, Response& resp);

  config::Config m_cfg;
  security::RateLimiter m_limiter;
  CatalogueCache m_cache;
};

// The path the request multiplexer redirects to: rooted, cleaned, a trailing "/" kept.
std::string MuxCleanPath(std::string_view path);

// The standard permanent redirect to `target` (a path, with an optional query).
void WriteRedirect(Response& resp, const Request& req, std::string_view target,
                   std::string_view rawQuery);

}  // namespace kv::server
