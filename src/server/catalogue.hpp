#pragma once

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/mapped_file.hpp"
#include "platform/result.hpp"
#include "server/catalogue_index.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// True when a page of that origin may read the catalogue: its host is exactly "localhost"
// or "127.0.0.1", any scheme and port.
bool isAllowedOrigin(std::string_view origin);

// The compressed form of a catalogue version, in an anonymous file mapped read-only; empty
// when it could not be made (every client then gets the bytes as they are).
struct CompressedCatalogue {
  platform::MappedFile file;
};

// One version of data/list.json as it is sent: its bytes (in a private file, mapped), the
// index of its pictures, the validators that let clients revalidate instead of downloading
// again, and the compressed form, made once.
class CatalogueVersion {
 public:
  CatalogueVersion(platform::MappedFile file, std::shared_ptr<const CatalogueIndex> index,
                   std::time_t mtime);

  std::string_view Bytes() const { return m_file.bytes(); }
  // The file the bytes are mapped from, for sending them without a copy.
  int File() const { return m_file.fd(); }
  // The pictures; null when the catalogue is JSON but not an array of objects.
  const CatalogueIndex* Index() const { return m_index.get(); }

  const std::string& Tag() const { return m_tag; }  // unquoted: hash and size of the bytes
  const std::string& ETag() const { return m_etag; }
  const std::string& GzipETag() const { return m_gzipEtag; }
  const std::string& LastModified() const { return m_lastModified; }

  // The compressed form: made by the first caller, while later ones wait for it.
  const CompressedCatalogue& Compressed() const;
  // True once the compressed form is made, so asking for it does not wait.
  bool HasCompressed() const { return m_compressedReady.load(std::memory_order_acquire); }

 private:
  platform::MappedFile m_file;
  std::shared_ptr<const CatalogueIndex> m_index;
  std::string m_tag;
  std::string m_etag;
  std::string m_gzipEtag;
  std::string m_lastModified;
  mutable std::once_flag m_compressOnce;
  mutable std::atomic<bool> m_compressedReady{false};
  mutable CompressedCatalogue m_compressed;
};

// Copies the catalogue at `path`, whose modification time is `mtime`, to a private file,
// maps that, checks it and indexes its pictures in the same pass; the compressed form is
// left for later. The bytes are never in this process's own memory. Fails with
// "读取JSON文件失败: reason" or "JSON数据格式无效".
Result<std::shared_ptr<const CatalogueVersion>> LoadCatalogueVersion(const std::string& path,
                                                                     std::time_t mtime);

// Keeps the mapped and indexed catalogue per file version, so unchanged files are answered
// from what is kept instead of being read and checked again.
class CatalogueCache {
 public:
  using Entry = std::shared_ptr<const CatalogueVersion>;
  using Loader = std::function<Result<Entry>()>;

  CatalogueCache() = default;
  CatalogueCache(const CatalogueCache&) = delete;
  CatalogueCache& operator=(const CatalogueCache&) = delete;
  ~CatalogueCache();

  // The entry for this version, or null when it is not cached.
  Entry Find(const platform::FileStat& version) const;

  // The entry for this version, loading it with `load` when it is not cached. Requests that
  // ask for the same version while it loads wait for that one load instead of reading the
  // file each, so a burst of requests holds one copy, not one per request. A loaded entry is
  // kept only when the file still has that version afterwards. A loader that throws fails
  // this load ("读取JSON文件失败: reason") and leaves the next one free to try again.
  Result<Entry> Load(const std::optional<platform::FileStat>& version, const std::string& path,
                     const Loader& load);

  // Prepares every new version of the file at `path` ahead of the visitors, on a thread of
  // its own: looks at the file about once a second and, for a version not yet kept, loads
  // and indexes it, then compresses it. A version that failed to load is not tried again
  // until the file changes. Stops when the cache is destroyed. Starts once; later calls do
  // nothing.
  void StartPreparing(const std::string& path);

 private:
  void prepare(const std::string& path);

  mutable std::mutex m_mutex;
  std::optional<platform::FileStat> m_version;
  Entry m_entry;
  std::optional<platform::FileStat> m_loadingVersion;
  std::shared_future<Result<Entry>> m_loading;
  std::optional<platform::FileStat> m_failedVersion;  // the preparer's last failure
  std::condition_variable m_wake;                     // ends the preparer's wait early
  bool m_stopping = false;
  std::thread m_preparer;
};

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file's bytes
// (gzip-compressed when the client accepts it) with cross-origin headers for local origins;
// 304 without a body when the client's If-None-Match names the current version.
// With the query "part=summary&folder=F": the folder tree, the totals and the months of
// folder F. With "part=batch&view=random|date&folder=F&seed=S&from=P&count=N": the records at
// positions P to P+N-1 of folder F's pictures, newest first or shuffled by the seed, each
// as the catalogue's own text. Bad parameters of those two are 400; a catalogue that is not
// an array of objects is 500 for them. Any other query is the whole catalogue.
void HandleJSON(Response& resp, const Request& req, const config::Config& cfg,
                CatalogueCache& cache);

}  // namespace kv::server
