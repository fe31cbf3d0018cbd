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
#include "cos/presign.hpp"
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

// The gallery page with the response's nonce in its script element; for a private bucket the
// element also carries data-bucket="private", telling the page to load pictures through
// HandlePhoto.
void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view basePath);

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file unchanged
// with cross-origin headers for local origins.
void HandleJSON(Response& resp, const Request& req, const config::Config& cfg,
                CatalogueCache& cache);

// The health record; with the connection check on, the COS check runs deferred.
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg);

// A picture of a private bucket: 302 to a signed address of object `key` at `now` (Unix
// seconds), the image-processing query passed on, cacheable by this browser until shortly
// before the address expires. 404 for a key outside the configured prefix, 400 for a query
// other than image processing.
void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now);

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

}  // namespace kv::server
