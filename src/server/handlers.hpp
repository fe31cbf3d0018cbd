#pragma once

#include <chrono>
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
#include "platform/fd.hpp"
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

// One version of data/list.json as it is sent: the checked bytes, their gzip form and the
// validators that let clients revalidate instead of downloading again.
struct CatalogueVersion {
  std::string bytes;
  std::string gzip;
  // The gzip form again in an anonymous file, which the server sends without copying it
  // through its own memory; not valid when no such file could be made.
  platform::UniqueFd gzipFile;
  std::string etag;          // quoted, for the bytes as they are
  std::string gzipEtag;      // quoted, for the gzip form
  std::string lastModified;  // the file's modification time as an HTTP date
};

// Reads, checks and compresses the catalogue at `path`, whose modification time is `mtime`.
// Fails with "读取JSON文件失败: reason" or "JSON数据格式无效".
Result<std::shared_ptr<const CatalogueVersion>> LoadCatalogueVersion(const std::string& path,
                                                                     std::time_t mtime);

// Keeps the checked and compressed catalogue per file version, so unchanged files are sent
// from shared buffers instead of being read, checked and compressed again.
class CatalogueCache {
 public:
  using Entry = std::shared_ptr<const CatalogueVersion>;
  using Loader = std::function<Result<Entry>()>;

  // The entry for this version, or null when it is not cached.
  Entry Find(const platform::FileStat& version) const;

  // The entry for this version, loading it with `load` when it is not cached. Requests that
  // ask for the same version while it loads wait for that one load instead of reading the
  // file each, so a burst of requests holds one copy, not one per request. A loaded entry is
  // kept only when the file still has that version afterwards.
  Result<Entry> Load(const std::optional<platform::FileStat>& version, const std::string& path,
                     const Loader& load);

 private:
  mutable std::mutex m_mutex;
  std::optional<platform::FileStat> m_version;
  Entry m_entry;
  std::optional<platform::FileStat> m_loadingVersion;
  std::shared_future<Result<Entry>> m_loading;
};

// The gallery page with the response's nonce in its script element; for a private bucket the
// element also carries data-bucket="private", telling the page to load pictures through
// HandlePhoto.
void HandleGallery(Response& resp, const Request& req, const config::Config& cfg,
                   std::string_view basePath);

// The gallery's catalogue worker script, which the page starts to read list.json off its main
// thread. Revalidated on every visit, so a page never runs with a worker of another version.
void HandleGalleryWorker(Response& resp, const Request& req);

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file's bytes
// (gzip-compressed when the client accepts it) with cross-origin headers for local origins;
// 304 without a body when the client's If-None-Match names the current version.
void HandleJSON(Response& resp, const Request& req, const config::Config& cfg,
                CatalogueCache& cache);

// One COS check shared by the health requests that arrive while it is pending or running: a
// burst of them makes one request to the bucket, and each gets that check's result.
class SharedCheck {
 public:
  using Check = std::function<cos::ConnectionStatus()>;
  struct Round;  // one check and the requests that share it

  // Joins the check now pending or running, or opens a new one. Called when a request
  // arrives, so requests still queued for a worker count as having arrived.
  std::shared_ptr<Round> Join();

  // The round's result: the first of its requests to get here runs `check`; the others wait
  // for that result. A round takes no new requests once its result is in.
  cos::ConnectionStatus Run(const std::shared_ptr<Round>& round, const Check& check);
  cos::ConnectionStatus Run(const Check& check) { return Run(Join(), check); }

  // How many requests wait for a running check's result.
  std::size_t Waiting() const;

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<Round> m_open;  // the round new requests join; null when none
  std::size_t m_waiting = 0;
};

// How long the health record's COS check may take; past it the record is "degraded" with
// the timeout as the error.
inline constexpr std::chrono::seconds kHealthCheckTimeout{3};

// The health record; with the connection check on, the COS check runs deferred, bounded by
// kHealthCheckTimeout and shared through `shared` (by default the process's one).
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg);
void HandleHealth(Response& resp, const Request& req, const config::Config& cfg,
                  SharedCheck& shared);

// A picture of a private bucket: 302 to a signed address of object `key` at `now` (Unix
// seconds), the image-processing query passed on, cacheable by this browser until shortly
// before the address expires. 404 for a key outside the configured prefix, 400 for a query
// other than image processing.
void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now);

// The page as stored, before the nonce goes in (for tests).
std::string_view GalleryPageTemplate();

// The worker script as served.
std::string_view GalleryWorkerScript();

}  // namespace kv::server
