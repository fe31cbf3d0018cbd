#pragma once

#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "cos/client.hpp"
#include "platform/fs.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// The health record.
struct HealthStatus {
  std::string Status = "ok";
  std::string Timestamp;
  std::string Service = "kel-varda-album";
  std::string Version = "1.0.0";
  bool DataFile = false;
  std::optional<cos::ConnectionStatus> COS;
  bool WebServer = false;
};

// Compact JSON of the record, keys in field order, followed by a line feed.
std::string MarshalHealth(const HealthStatus& h);

// True when a page of that origin may read the catalogue: its host is exactly "localhost"
// or "127.0.0.1", any scheme and port.
bool isAllowedOrigin(std::string_view origin);

// Keeps the checked bytes of data/list.json per file version, so unchanged files are sent
// from one shared buffer instead of being read and checked again.
class CatalogueCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  using Loader = std::function<Result<Bytes>()>;

  // The bytes for this version, or null when they are not cached.
  Bytes Find(const platform::FileStat& version) const;

  // The bytes for this version, loading them with `load` when they are not cached. Requests
  // that ask for the same version while it loads wait for that one load instead of reading
  // the file each, so a burst of requests holds one copy, not one per request. Loaded bytes
  // are kept only when the file still has that version afterwards.
  Result<Bytes> Load(const std::optional<platform::FileStat>& version, const std::string& path,
                     const Loader& load);

 private:
  mutable std::mutex m_mutex;
  std::optional<platform::FileStat> m_version;
  Bytes m_bytes;
  std::optional<platform::FileStat> m_loadingVersion;
  std::shared_future<Result<Bytes>> m_loading;
};

// The gallery page with the response's nonce in its script element.
void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view basePath);

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file unchanged
// with cross-origin headers for local origins.
void HandleJSON(Response& resp, const Request& req, const config::Config& cfg,
                CatalogueCache& cache);

// The health record; with the connection check on, the COS check runs deferred.
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg);

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

}  // namespace kv::server
