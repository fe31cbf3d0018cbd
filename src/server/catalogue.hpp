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
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "server/http_types.hpp"

namespace kv::server {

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

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file's bytes
// (gzip-compressed when the client accepts it) with cross-origin headers for local origins;
// 304 without a body when the client's If-None-Match names the current version.
void HandleJSON(Response& resp, const Request& req, const config::Config& cfg,
                CatalogueCache& cache);

}  // namespace kv::server
