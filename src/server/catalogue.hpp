#pragma once

#include <atomic>
#include <chrono>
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
#include "platform/file_version.hpp"
#include "platform/fs.hpp"
#include "platform/mapped_file.hpp"
#include "platform/result.hpp"
#include "server/catalogue_index.hpp"
#include "server/http_types.hpp"
#include "server/picture_details.hpp"

namespace kv::server {

// True when a page of that origin may read the catalogue: its host is exactly "localhost"
// or "127.0.0.1", any scheme and port.
bool isAllowedOrigin(std::string_view origin);

// Lets a page of `origin` read the answer when isAllowedOrigin accepts it (the origin echoed,
// GET and HEAD, credentials, a day's preflight cache); gives whether it did. An empty origin
// (no cross-origin read) gets nothing.
bool AllowLocalOrigin(Response& resp, std::string_view origin);

// The compressed form of a catalogue version, in an anonymous file mapped read-only; empty
// when it could not be made (every client then gets the bytes as they are).
struct CompressedCatalogue {
  platform::MappedFile file;
};

// One version of data/list.json as it is sent: its bytes (the file, mapped), the index of
// its pictures, the validators that let clients revalidate instead of downloading again, and
// the compressed form, made once in an unnamed file in `dir` (the temporary directory when
// empty or when `dir` takes none).
class CatalogueVersion {
 public:
  CatalogueVersion(platform::MappedFile file, std::shared_ptr<const CatalogueIndex> index,
                   std::time_t mtime, std::string dir = "");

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

  // What the picture store knows of these pictures, as last read; null when there is no
  // store or it could not be read. Never waits for a build: a newer one replaces it whole.
  std::shared_ptr<const PictureDetails> Details() const;

 private:
  friend class CatalogueCache;
  void setDetails(std::shared_ptr<const PictureDetails> details) const;

  platform::MappedFile m_file;
  std::shared_ptr<const CatalogueIndex> m_index;
  std::string m_dir;
  std::string m_tag;
  std::string m_etag;
  std::string m_gzipEtag;
  std::string m_lastModified;
  mutable std::once_flag m_compressOnce;
  mutable std::atomic<bool> m_compressedReady{false};
  mutable CompressedCatalogue m_compressed;
  mutable std::mutex m_detailsMutex;
  mutable std::shared_ptr<const PictureDetails> m_details;
};

// The version of the picture store's files, the database and its write-ahead log, by which
// a reader sees that a build has written to it; each is nullopt when missing.
struct StoreFiles {
  std::optional<platform::FileStat> db;
  std::optional<platform::FileStat> wal;

  // True when no one wrote to the store between the two looks; what readers do to the
  // files (an empty log made, its status time touched) does not count.
  bool Same(const StoreFiles& o) const;
};

// Looks up the store's files at `path` and `path` + "-wal"; a look-up that fails counts as
// missing.
StoreFiles StatStore(const std::string& path);

// Maps the catalogue at `path`, whose modification time is `mtime`, guarded against being
// shortened (platform::MappedFile::Guarded), checks it and indexes its pictures in the same
// pass; the compressed form is left for later, beside it. The bytes are never in this
// process's own memory. Fails with
// "读取JSON文件失败: reason", or "JSON数据格式无效" of kind kMalformed.
Result<std::shared_ptr<const CatalogueVersion>> LoadCatalogueVersion(const std::string& path,
                                                                     std::time_t mtime);

// How long after a read of the picture store's details the next for the same version waits.
inline constexpr std::chrono::seconds kDetailsGap{3};

// Keeps the mapped and indexed catalogue per file version, so unchanged files are answered
// from what is kept instead of being read and checked again.
class CatalogueCache {
 public:
  using Entry = std::shared_ptr<const CatalogueVersion>;
  using Loader = std::function<Result<Entry>()>;

  // Details come from the picture store at `storePath`; after a build, the next for the
  // same version waits until `detailsGap` has passed, so a pass that keeps writing is
  // followed without the daemon reading the store all the time. The catalogue's version is
  // followed as `cataloguePolicy` says (by default looked up at every request).
  explicit CatalogueCache(
      std::string storePath = photos::kStorePath,
      std::chrono::milliseconds detailsGap = kDetailsGap,
      platform::FileVersionPolicy cataloguePolicy = platform::FileVersionCheck::kEveryQuestion);
  CatalogueCache(const CatalogueCache&) = delete;
  CatalogueCache& operator=(const CatalogueCache&) = delete;
  ~CatalogueCache();

  // The version of data/list.json, for every reader of the catalogue in this process.
  platform::FileVersionCheck& CatalogueFile() { return m_catalogueFile; }

  // The entry for this version, or null when it is not cached.
  Entry Find(const platform::FileStat& version) const;

  // The entry for this version, loading it with `load` when it is not cached. Requests that
  // ask for the same version while it loads wait for that one load instead of reading the
  // file each, so a burst of requests holds one copy, not one per request. A loaded entry is
  // kept only when the file still has that version afterwards. A loader that throws fails
  // this load ("读取JSON文件失败: reason") and leaves the next one free to try again. A loaded
  // version gets its first details from the picture store before anyone is given it.
  Result<Entry> Load(const std::optional<platform::FileStat>& version, const std::string& path,
                     const Loader& load);

  // Prepares every new version of the file at `path` ahead of the visitors, on a thread of
  // its own: looks at the file about once a second and, for a version not yet kept, loads
  // and indexes it, reads the picture store for its details, then compresses it; when the
  // store's files change, it reads them again for the current version. A version that failed
  // to load is not tried again until the file changes. Stops when the cache is destroyed.
  // Starts once; later calls do nothing.
  void StartPreparing(const std::string& path);

  // One round of the preparer, on the calling thread.
  void Prepare(const std::string& path);

 private:
  // Builds `entry`'s details when the store's files changed since its last ones were built
  // (always when `first`), waiting out the gap between builds unless `first`. A store that
  // cannot be read leaves the details as they are; when its files are still the same at the
  // next round, the failure is logged, once per version of the files. A missing store leaves
  // no details.
  void refreshDetails(const Entry& entry, bool first);

  platform::FileVersionCheck m_catalogueFile;
  mutable std::mutex m_mutex;
  std::optional<platform::FileStat> m_version;
  Entry m_entry;
  std::optional<platform::FileStat> m_loadingVersion;
  std::shared_future<Result<Entry>> m_loading;
  std::optional<platform::FileStat> m_failedVersion;  // the preparer's last failure
  std::condition_variable m_wake;                     // ends the preparer's wait early
  bool m_stopping = false;

  const std::string m_storePath;
  const std::chrono::milliseconds m_detailsGap;
  // Held while details are built, so one is built at a time; guards what follows.
  std::mutex m_detailsBuildMutex;
  std::weak_ptr<const CatalogueVersion> m_detailsEntry;  // whose details were built last
  std::optional<StoreFiles> m_detailsFiles;              // the files they were built from
  std::optional<std::string> m_failure;                  // why reading those files failed
  std::optional<StoreFiles> m_loggedFiles;               // the files whose failure was logged
  std::chrono::steady_clock::time_point m_detailsEnd;    // when the last build ended

  std::thread m_preparer;  // last: it stops before the members it uses go
};

// The catalogue: 404 when missing, 500 when unreadable or not JSON, else the file's bytes
// (gzip-compressed when the client accepts it) with cross-origin headers for local origins;
// 304 without a body when the client's If-None-Match names the current version.
// With the query "part=summary&folder=F": the folder tree, the totals and the months of
// folder F. With "part=batch&view=random|date&folder=F&seed=S&from=P&count=N": the records at
// positions P to P+N-1 of folder F's pictures, newest first or shuffled by the seed, each
// as the catalogue's own text; with "&details=1" also what the picture store knows of each,
// as {"records":[...],"details":[...]}. Dates and months follow the store's capture times
// where it has them. Bad parameters of those two are 400; a catalogue that is not an array
// of objects is 500 for them. Any other query is the whole catalogue.
void HandleJSON(Response& resp, const Request& req, CatalogueCache& cache);

}  // namespace kv::server
