#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "cos/presign.hpp"
#include "security/middleware.hpp"
#include "server/access.hpp"
#include "server/catalogue.hpp"
#include "server/health.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The whole handler chain, from the outside in: security headers, the access gate (this
// machine's names; the share key for other machines' visitors), rate limiter (100 requests,
// 1 minute), path cleaning with its redirect, router. For a private bucket, GET and HEAD of
// "<base>photo/<key>" go to the picture redirect instead, counted by a limiter of their own
// (1000 a minute per client), since one page view loads dozens of pictures. Holds the state
// that lives as long as the server.
class Handler {
 public:
  explicit Handler(config::Config cfg);
  // With the share key at `shareKeyPath` and this machine's names from `names`.
  Handler(config::Config cfg, std::string shareKeyPath, MachineNamesSource names);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers one request; `resp.deferred` may be left for the caller to run off the I/O threads.
  // Gives whether the access gate let the request through (a visitor that needs the share
  // key showed it), whatever the answer past the gate.
  bool Serve(const Request& req, Response& resp);

  // True when visitors from other machines need the share key to be served.
  bool VisitorsNeedKey() const { return m_gate.BeyondLoopback(); }

  const config::Config& config() const { return m_cfg; }

  // Starts preparing each new catalogue version in the background, so visitors never wait
  // for reading, indexing or compressing it.
  void PrepareCatalogue();

 private:
  // Which answer a path under the base path names.
  enum class Route { kPage, kPageRedirect, kHealth, kCatalogue, kNotFound };
  // The route of a path that needs no cleaning redirect: the paths the gallery itself asks for
  // come from a table made once; any other path takes the full path check.
  Route routeOf(std::string_view path) const;
  void route(const Request& req, Response& resp, std::string_view nonce);
  void servePhoto(const Request& req, Response& resp, const std::string& client,
                  std::string_view key, security::Clock::time_point now);

  config::Config m_cfg;
  std::string m_httpPictureOrigin;
  // The security fields of every answer, with a place for its nonce: for a page asked for by
  // a loopback name, and by any other name (see security::SecurityHeaderValues).
  PresetHeaders m_loopbackNameHeaders;
  PresetHeaders m_otherNameHeaders;
  // Clean paths the gallery asks for, with their routes.
  std::vector<std::pair<std::string, Route>> m_knownPaths;
  Result<cos::ObjectSigner> m_signer;  // used only for a private bucket
  AccessGate m_gate;
  security::RateLimiter m_limiter;
  security::RateLimiter m_pictureLimiter;
  CatalogueCache m_cache;
  HealthFacts m_healthFacts;
};

// The object key of a picture request "<base>photo/<key>" (the key exactly as decoded, never
// cleaned), or nothing when the path is not one.
std::optional<std::string_view> PhotoKey(std::string_view basePath, std::string_view path);

// The path the request multiplexer redirects to: rooted, cleaned, a trailing "/" kept.
std::string MuxCleanPath(std::string_view path);

// The standard permanent redirect to `target` (a path, with an optional query).
void WriteRedirect(Response& resp, const Request& req, std::string_view target,
                   std::string_view rawQuery);

}  // namespace kv::server
