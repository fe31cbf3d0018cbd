#include "server/catalogue.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/types.hpp"
#include "photos/store.hpp"
#include "platform/clock.hpp"
#include "platform/json_check.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/paths.hpp"
#include "platform/sendfile.hpp"
#include "platform/text.hpp"
#include "security/share.hpp"
#include "server/compress.hpp"
#include "server/query.hpp"

namespace kv::server {

bool isAllowedOrigin(std::string_view origin) {
  if (origin.empty()) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (char c : origin.substr(0, sep)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  std::string_view hostPort = origin.substr(sep + 3);
  std::string_view host = hostPort;
  if (auto colon = hostPort.find(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    std::string_view port = hostPort.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
  }
  // A bracketed address never gets this far as a host: the ":" inside it ends the host.
  return security::IsLoopbackName(host);
}

bool AllowLocalOrigin(Response& resp, std::string_view origin) {
  if (origin.empty() || !isAllowedOrigin(origin)) return false;
  resp.Set("Access-Control-Allow-Origin", origin);
  resp.Set("Access-Control-Allow-Methods", "GET, HEAD");
  resp.Set("Access-Control-Allow-Headers", "Content-Type");
  resp.Set("Access-Control-Allow-Credentials", "true");
  resp.Set("Access-Control-Max-Age", "86400");
  return true;
}

namespace {

// What a query on list.json asks for.
struct CatalogueQuery {
  enum class Part { kWhole, kSummary, kBatch } part = Part::kWhole;
  std::string folder;
  CatalogueView view = CatalogueView::kDate;
  std::uint64_t seed = 0;
  std::uint64_t from = 0;
  std::uint64_t count = 0;
  bool details = false;  // the store's details beside the records
  std::string bad;       // the first parameter that is missing or wrong
};

constexpr std::uint64_t kMaxInteger = (std::uint64_t{1} << 53) - 1;  // exact in a page's number
constexpr std::uint64_t kMaxBatch = 200;

// A whole number as a page writes one: decimal digits only, exact in a page's number.
std::optional<std::uint64_t> parseWhole(const std::optional<std::string>& s) {
  if (!s || s->empty() || s->size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > kMaxInteger) return std::nullopt;
  return v;
}

CatalogueQuery parseQuery(std::string_view rawQuery) {
  const QueryParams params(rawQuery);
  auto get = [&](std::string_view name) { return params.Find(name); };

  CatalogueQuery q;
  const auto* part = get("part");
  if (part == nullptr || !*part) return q;
  if (**part == "summary") {
    q.part = CatalogueQuery::Part::kSummary;
  } else if (**part == "batch") {
    q.part = CatalogueQuery::Part::kBatch;
  } else {
    return q;
  }
  if (const auto* folder = get("folder")) {
    if (!*folder) {
      q.bad = "folder";
      return q;
    }
    q.folder = **folder;
  }
  if (q.part == CatalogueQuery::Part::kSummary) return q;

  const auto* view = get("view");
  if (view != nullptr && *view && **view == "random") {
    q.view = CatalogueView::kRandom;
  } else if (view != nullptr && *view && **view == "date") {
    q.view = CatalogueView::kDate;
  } else {
    q.bad = "view";
    return q;
  }
  const auto* seed = get("seed");
  if (seed != nullptr || q.view == CatalogueView::kRandom) {
    auto v = seed != nullptr ? parseWhole(*seed) : std::nullopt;
    if (!v) {
      q.bad = "seed";
      return q;
    }
    q.seed = *v;
  }
  const auto* from = get("from");
  auto fromValue = from != nullptr ? parseWhole(*from) : std::nullopt;
  if (!fromValue) {
    q.bad = "from";
    return q;
  }
  q.from = *fromValue;
  const auto* count = get("count");
  auto countValue = count != nullptr ? parseWhole(*count) : std::nullopt;
  if (!countValue || *countValue == 0 || *countValue > kMaxBatch) {
    q.bad = "count";
    return q;
  }
  q.count = *countValue;
  if (const auto* details = get("details")) {
    if (!*details || **details != "1") {
      q.bad = "details";
      return q;
    }
    q.details = true;
  }
  return q;
}

// The tag of a summary or batch answer: the version's, the details it was answered with (0
// for none), and what was asked of it. Answers without a store keep the tags they always had.
std::string answerTag(const CatalogueVersion& v, std::uint64_t details, const CatalogueQuery& q) {
  std::string asked =
      q.part == CatalogueQuery::Part::kSummary
          ? fmt::format("summary\n{}", q.folder)
          : fmt::format("batch\n{}\n{}\n{}\n{}\n{}", q.view == CatalogueView::kRandom ? "r" : "d",
                        q.folder, q.seed, q.from, q.count);
  if (details != 0 || q.details) {
    fmt::format_to(std::back_inserter(asked), "\n{}\n{:x}", q.details ? "details" : "", details);
  }
  return fmt::format("\"{}-{:016x}\"", v.Tag(), std::hash<std::string>{}(asked));
}

// Reads the store at `path` for the pictures of `v`.
Result<std::shared_ptr<const PictureDetails>> readDetails(const std::string& path,
                                                          const CatalogueVersion& v) {
  // A pass writes beside the daemon: the store's log lets readers in while it writes.
  KV_TRY_ASSIGN(photos::PictureStore store,
                photos::PictureStore::Open(path, photos::PictureStore::Mode::kRead,
                                           std::chrono::milliseconds(500)));
  return PictureDetails::Build(*v.Index(), v.Bytes(),
                               [&store](const photos::PictureStore::FactsVisitor& visit) {
                                 return store.ForEachFacts(visit);
                               });
}

}  // namespace

CatalogueVersion::CatalogueVersion(platform::MappedFile file,
                                   std::shared_ptr<const CatalogueIndex> index, std::time_t mtime,
                                   std::string dir)
    : m_file(std::move(file)), m_index(std::move(index)), m_dir(std::move(dir)) {
  // The tag follows the content, so a rewrite with the same text keeps clients' copies good.
  std::size_t hash = std::hash<std::string_view>{}(Bytes());
  m_tag = fmt::format("{:016x}-{:x}", hash, Bytes().size());
  m_etag = fmt::format("\"{}\"", m_tag);
  m_gzipEtag = fmt::format("\"{}-gz\"", m_tag);
  m_lastModified = platform::FormatHTTPDate(mtime);
}

std::shared_ptr<const PictureDetails> CatalogueVersion::Details() const {
  std::lock_guard lock(m_detailsMutex);
  return m_details;
}

void CatalogueVersion::setDetails(std::shared_ptr<const PictureDetails> details) const {
  std::shared_ptr<const PictureDetails> old;
  {
    std::lock_guard lock(m_detailsMutex);
    old = std::exchange(m_details, std::move(details));
  }
  // `old` goes here, outside the lock, unless a request still holds it.
}

const CompressedCatalogue& CatalogueVersion::Compressed() const {
  std::call_once(m_compressOnce, [this] {
    // Without the compressed form every client still gets the bytes as they are. It goes to
    // an anonymous file as it is made, so its text is never in this process's memory whole:
    // beside the catalogue, on the file system that holds it, rather than in a temporary
    // directory that may lie in memory the system cannot take back.
    try {
      auto fd = platform::CreateAnonymousFile("", m_dir);
      if (!fd && !m_dir.empty()) fd = platform::CreateAnonymousFile("");
      if (fd && GzipCompressTo(Bytes(), fd->get())) {
        if (auto mapped = platform::MappedFile::FromDescriptor(std::move(*fd), "gzip")) {
          m_compressed.file = std::move(*mapped);
        }
      }
    } catch (const std::exception&) {
      m_compressed = CompressedCatalogue{};
    }
    m_compressedReady.store(true, std::memory_order_release);
  });
  return m_compressed;
}

Result<std::shared_ptr<const CatalogueVersion>> LoadCatalogueVersion(const std::string& path,
                                                                     std::time_t mtime) {
  // The file itself, not a copy: builds replace it by a rename, which leaves this version's
  // bytes whole for as long as it is mapped, and its pages stay in the file cache, which the
  // system may reclaim. The guard keeps a program that shortens it in place from faulting
  // the daemon; readers then see zeros where it was cut, as bad a text as a half-written
  // file, and the next look at the file finds its new version.
  auto file = platform::MappedFile::Guarded(path);
  if (!file) return Error{fmt::format("读取JSON文件失败: {}", file.error().message)};
  IndexedCatalogue indexed = IndexCatalogue(file->bytes());
  if (!indexed.wellFormed) return Error{"JSON数据格式无效", ErrorKind::kMalformed};
  return std::shared_ptr<const CatalogueVersion>(std::make_shared<CatalogueVersion>(
      std::move(*file), std::move(indexed.index), mtime, platform::DirName(path)));
}

bool StoreFiles::Same(const StoreFiles& o) const {
  // Only what a write changes counts: a reader leaves an empty log behind where there was
  // none and touches its status time on every open, and reading must not look like writing.
  auto written = [](const platform::FileStat& a, const platform::FileStat& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  };
  if (db.has_value() != o.db.has_value() || (db && !written(*db, *o.db))) return false;
  const bool log = wal && wal->size > 0;
  if (log != (o.wal && o.wal->size > 0)) return false;
  // A log started again from its beginning after a checkpoint may keep its size.
  return !log || written(*wal, *o.wal);
}

StoreFiles StatStore(const std::string& path) {
  StoreFiles files;
  if (auto db = platform::Stat(path); db && db->has_value()) files.db = **db;
  if (auto wal = platform::Stat(path + "-wal"); wal && wal->has_value()) files.wal = **wal;
  return files;
}

CatalogueCache::CatalogueCache(std::string storePath, std::chrono::milliseconds detailsGap,
                               platform::FileVersionPolicy cataloguePolicy)
    : m_catalogueFile(std::string(models::kCataloguePath), cataloguePolicy),
      m_storePath(std::move(storePath)),
      m_detailsGap(detailsGap) {}

CatalogueCache::~CatalogueCache() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_preparer.joinable()) m_preparer.join();
}

CatalogueCache::Entry CatalogueCache::Find(const platform::FileStat& version) const {
  std::lock_guard lock(m_mutex);
  if (m_version && m_version->SameVersion(version)) return m_entry;
  return nullptr;
}

Result<CatalogueCache::Entry> CatalogueCache::Load(const std::optional<platform::FileStat>& version,
                                                   const std::string& path, const Loader& load) {
  // A loader that throws (out of memory on a huge file) must still end this load: waiters
  // get its failure, and the next request may try again.
  auto guarded = [&load]() -> Result<Entry> {
    try {
      return load();
    } catch (const std::exception& e) {
      return Error{fmt::format("读取JSON文件失败: {}", e.what())};
    } catch (...) {
      return Error{"读取JSON文件失败: unknown error"};
    }
  };
  // The first details of a version come with it, so its first answers already follow the
  // store's dates; later ones replace them while it is in use.
  auto loadWithDetails = [&]() -> Result<Entry> {
    Result<Entry> loaded = guarded();
    if (loaded && *loaded && (*loaded)->Index() != nullptr) refreshDetails(*loaded, true);
    return loaded;
  };
  if (!version) return loadWithDetails();
  std::promise<Result<Entry>> promise;
  {
    std::unique_lock lock(m_mutex);
    if (m_version && m_version->SameVersion(*version)) return m_entry;
    if (m_loading.valid() && m_loadingVersion && m_loadingVersion->SameVersion(*version)) {
      auto pending = m_loading;
      lock.unlock();
      return pending.get();
    }
    m_loading = promise.get_future().share();
    m_loadingVersion = version;
  }
  Result<Entry> loaded = loadWithDetails();
  {
    std::lock_guard lock(m_mutex);
    if (loaded) {
      auto after = platform::Stat(path);
      if (after && after->has_value() && (*after)->SameVersion(*version)) {
        m_version = version;
        m_entry = *loaded;
      }
    }
    if (m_loadingVersion && m_loadingVersion->SameVersion(*version)) {
      m_loading = {};
      m_loadingVersion.reset();
    }
  }
  promise.set_value(loaded);
  return loaded;
}

void CatalogueCache::refreshDetails(const Entry& entry, bool first) {
  std::lock_guard building(m_detailsBuildMutex);
  const auto now = std::chrono::steady_clock::now();
  const StoreFiles files = StatStore(m_storePath);
  const bool same = m_detailsEntry.lock() == entry;
  if (same && m_detailsFiles && m_detailsFiles->Same(files)) {
    // A read can fail in the middle of a write (a store being created has no layout yet);
    // one that failed on files no one has written since is a broken store, worth one line.
    if (m_failure && (!m_loggedFiles || !m_loggedFiles->Same(files))) {
      m_loggedFiles = files;
      platform::Log(*m_failure);
    }
    return;
  }
  // A pass writes for hours: read its progress every few seconds, not at every commit.
  if (!first && same && now - m_detailsEnd < m_detailsGap) return;
  m_detailsEntry = entry;
  m_detailsFiles = files;
  m_failure.reset();
  if (!files.db) {
    entry->setDetails(nullptr);
    return;
  }
  Result<std::shared_ptr<const PictureDetails>> details = Error{""};
  try {
    details = readDetails(m_storePath, *entry);
  } catch (const std::exception& e) {
    details = Error{fmt::format("读取图片信息库 {} 失败: {}", m_storePath, e.what())};
  }
  m_detailsEnd = std::chrono::steady_clock::now();
  // What was read before stays: a store that cannot be read now knew what it knew.
  if (!details) {
    m_failure = details.error().message;
    return;
  }
  entry->setDetails(std::move(*details));
}

void CatalogueCache::StartPreparing(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (m_preparer.joinable() || m_stopping) return;
  m_preparer = std::thread([this, path] {
    std::unique_lock held(m_mutex);
    while (!m_stopping) {
      held.unlock();
      Prepare(path);
      held.lock();
      m_wake.wait_for(held, std::chrono::seconds(1), [this] { return m_stopping; });
    }
  });
}

void CatalogueCache::Prepare(const std::string& path) {
  auto st = path == m_catalogueFile.Path() ? m_catalogueFile.Current() : platform::Stat(path);
  if (!st || !st->has_value() || (*st)->type != platform::FileType::kRegular) return;
  const platform::FileStat version = **st;
  {
    std::lock_guard lock(m_mutex);
    if (m_failedVersion && m_failedVersion->SameVersion(version)) return;
  }
  Entry entry = Find(version);
  if (!entry) {
    auto loaded =
        Load(version, path, [&] { return LoadCatalogueVersion(path, version.mtime.tv_sec); });
    if (!loaded) {
      std::lock_guard lock(m_mutex);
      m_failedVersion = version;
      return;
    }
    entry = *loaded;
  }
  if (entry->Index() != nullptr) refreshDetails(entry, false);
  // Visitors of the whole catalogue then find the compressed form made.
  entry->Compressed();
  // Building the index left its scratch space free: give it back rather than keep it for
  // the next version, which may be a day away.
  platform::ReleaseFreedMemory();
}

void HandleJSON(Response& resp, const Request& req, CatalogueCache& cache) {
  CatalogueQuery query = parseQuery(req.rawQuery);
  if (!query.bad.empty()) {
    WritePlainError(resp, 400, fmt::format("{{\"error\": \"请求参数无效: {}\"}}", query.bad));
    return;
  }
  // Every request asks: while the file is unchanged this costs no system call.
  auto st = cache.CatalogueFile().Current();
  if (st && !st->has_value()) {
    WritePlainError(resp, 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}");
    return;
  }
  std::optional<platform::FileStat> version;
  if (st && (*st)->type == platform::FileType::kRegular) version = **st;

  const bool whole = query.part == CatalogueQuery::Part::kWhole;
  const bool gzip = whole && AcceptsGzip(req.Header("Accept-Encoding"));
  auto finish = [origin = std::string(req.Header("Origin")), remote = req.remoteAddr, gzip, whole,
                 query = std::move(query), ifNoneMatch = std::string(req.Header("If-None-Match"))](
                    Response& r, const CatalogueCache::Entry& entry) {
    // Summaries and batches need the records; a catalogue that is other JSON has none.
    if (!whole && entry->Index() == nullptr) {
      WritePlainError(r, 500, "{\"error\": \"数据文件格式错误\"}");
      return;
    }
    const bool allowed = AllowLocalOrigin(r, origin);
    r.Set("Content-Type", "application/json; charset=utf-8");
    if (!origin.empty() && !allowed) {
      platform::Log(
          fmt::format("可疑跨域访问尝试 - Origin: {}, IP: {}", platform::ForLog(origin), remote));
    }
    if (!whole) {
      // A page asks again for each visit and folder: revalidating costs it a 304 at most.
      r.Set("Cache-Control", "no-cache");
      const std::shared_ptr<const PictureDetails> details = entry->Details();
      std::string tag = answerTag(*entry, details ? details->Version() : 0, query);
      r.Set("ETag", tag);
      if (!ifNoneMatch.empty() && MatchesETag(ifNoneMatch, {tag})) {
        r.status = 304;
        return;
      }
      r.status = 200;
      const CatalogueIndex& index = *entry->Index();
      r.AppendOwned(query.part == CatalogueQuery::Part::kSummary
                        ? index.Summary(entry->Tag(), query.folder, details.get())
                        : index.Batch(entry->Bytes(), query.view, query.folder, query.seed,
                                      query.from, query.count, details.get(), query.details));
      return;
    }
    r.Set("Cache-Control", "public, max-age=300");
    const CompressedCatalogue* compressed = gzip ? &entry->Compressed() : nullptr;
    if (compressed != nullptr && compressed->file.fd() < 0) compressed = nullptr;
    // Caches must keep the two forms apart even when this client gets the plain one.
    r.Set("Vary", "Accept-Encoding");
    r.Set("ETag", compressed != nullptr ? entry->GzipETag() : entry->ETag());
    r.Set("Last-Modified", entry->LastModified());
    if (!ifNoneMatch.empty() && MatchesETag(ifNoneMatch, {entry->ETag(), entry->GzipETag()})) {
      r.status = 304;
      return;
    }
    if (compressed != nullptr) r.Set("Content-Encoding", "gzip");
    r.status = 200;
    // The body shares the cached entry: no copy per request, and the entry stays alive while
    // a slow client reads even after a new version replaced it in the cache. Both forms lie in
    // files, which the transport sends without passing them through this process.
    if (compressed != nullptr) {
      r.AppendShared(entry, compressed->file.bytes(), compressed->file.fd());
    } else {
      r.AppendShared(entry, entry->Bytes(), entry->File());
    }
  };

  if (version) {
    if (auto entry = cache.Find(*version)) {
      // Compressing takes a while: a client that came before it was done waits for it off
      // the I/O threads.
      if (gzip && !entry->HasCompressed()) {
        resp.Defer(Response::Blocking::kFileRead,
                   [finish, entry](Response& r) { finish(r, entry); });
        return;
      }
      finish(resp, entry);
      return;
    }
  }
  // Reading, checking and indexing a large catalogue takes a while: do it off the I/O
  // threads, once per version.
  resp.Defer(Response::Blocking::kFileRead, [finish, version, &cache](Response& r) {
    auto entry = cache.Load(version, models::kCataloguePath, [&version] {
      return LoadCatalogueVersion(models::kCataloguePath, version ? version->mtime.tv_sec : 0);
    });
    if (!entry) {
      platform::Log(entry.error().message);
      bool unreadable = entry.error().kind != ErrorKind::kMalformed;
      WritePlainError(
          r, 500,
          unreadable ? "{\"error\": \"数据文件读取失败\"}" : "{\"error\": \"数据文件格式错误\"}");
      return;
    }
    finish(r, *entry);
  });
}

}  // namespace kv::server
