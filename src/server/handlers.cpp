#include "server/handlers.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include <functional>

#include "models/types.hpp"
#include "platform/json_check.hpp"
#include "platform/localtime.hpp"
#include "platform/log.hpp"
#include "platform/sendfile.hpp"
#include "server/compress.hpp"

namespace kv::server {

// Defined in the sources the build generates from gallery.html and gallery-worker.js.
extern const char kGalleryPage[];
extern const std::size_t kGalleryPageSize;
extern const char kGalleryWorker[];
extern const std::size_t kGalleryWorkerSize;

namespace {

// A cached redirect must not outlive its signed address: the browser may still be loading
// the picture when the cache entry ends.
constexpr std::int64_t kRedirectMarginSeconds = 300;

// The stored page split around its script element, so each answer only adds the nonce.
struct PageParts {
  std::string_view head;
  std::string_view tail;
  bool hasScript = false;
};

const PageParts& pageParts() {
  static const PageParts parts = [] {
    std::string_view page(kGalleryPage, kGalleryPageSize);
    PageParts p;
    auto pos = page.find("<script>");
    if (pos == std::string_view::npos) {
      p.head = page;
    } else {
      p.head = page.substr(0, pos);
      p.tail = page.substr(pos + 8);
      p.hasScript = true;
    }
    return p;
  }();
  return parts;
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), spelled out here so that no locale can
// change the names.
std::string httpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when an If-None-Match value names one of `tags` (each quoted, none empty). The
// comparison is the weak one that conditional GETs use: a "W/" prefix does not matter.
bool matchesTag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags) {
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    std::string_view tag = trimSpace(ifNoneMatch.substr(0, comma));
    ifNoneMatch =
        comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
  }
  return false;
}

}  // namespace

std::string_view GalleryPageTemplate() { return {kGalleryPage, kGalleryPageSize}; }

std::string_view GalleryWorkerScript() { return {kGalleryWorker, kGalleryWorkerSize}; }

std::string MarshalHealth(const HealthStatus& h) {
  std::string out = "{\"status\":";
  models::AppendJSONString(out, h.Status);
  out += ",\"timestamp\":";
  models::AppendJSONString(out, h.Timestamp);
  out += ",\"service\":";
  models::AppendJSONString(out, h.Service);
  out += ",\"version\":";
  models::AppendJSONString(out, h.Version);
  out += ",\"dataFileExists\":";
  appendBool(out, h.DataFile);
  if (h.COS) {
    const cos::ConnectionStatus& c = *h.COS;
    out += ",\"cos\":{\"connected\":";
    appendBool(out, c.Connected);
    if (!c.ErrorMessage.empty()) {
      out += ",\"errorMessage\":";
      models::AppendJSONString(out, c.ErrorMessage);
    }
    if (c.ResponseTime != 0) out += fmt::format(",\"responseTime\":{}", c.ResponseTime);
    out += ",\"bucket\":";
    models::AppendJSONString(out, c.Bucket);
    out += ",\"region\":";
    models::AppendJSONString(out, c.Region);
    out += "}";
  }
  out += ",\"webServer\":";
  appendBool(out, h.WebServer);
  out += "}\n";
  return out;
}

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
  return host == "localhost" || host == "127.0.0.1";
}

Result<std::shared_ptr<const CatalogueVersion>> LoadCatalogueVersion(const std::string& path,
                                                                     std::time_t mtime) {
  auto data = platform::ReadFile(path);
  if (!data) return Error{fmt::format("读取JSON文件失败: {}", data.error().message)};
  if (!platform::IsValidJSON(*data)) return Error{"JSON数据格式无效"};
  auto v = std::make_shared<CatalogueVersion>();
  v->bytes = std::move(*data);
  auto gz = GzipCompress(v->bytes);
  // Without the compressed form every client still gets the bytes as they are.
  if (gz) v->gzip = std::move(*gz);
  // Without the file the compressed form goes out from memory, as other bodies do.
  if (!v->gzip.empty()) {
    if (auto file = platform::CreateAnonymousFile(v->gzip)) v->gzipFile = std::move(*file);
  }
  // The tag follows the content, so a rewrite with the same text keeps clients' copies good.
  std::size_t hash = std::hash<std::string_view>{}(v->bytes);
  v->etag = fmt::format("\"{:016x}-{:x}\"", hash, v->bytes.size());
  v->gzipEtag = fmt::format("\"{:016x}-{:x}-gz\"", hash, v->bytes.size());
  v->lastModified = httpDate(mtime);
  return std::shared_ptr<const CatalogueVersion>(std::move(v));
}

CatalogueCache::Entry CatalogueCache::Find(const platform::FileStat& version) const {
  std::lock_guard lock(m_mutex);
  if (m_version && m_version->SameVersion(version)) return m_entry;
  return nullptr;
}

Result<CatalogueCache::Entry> CatalogueCache::Load(const std::optional<platform::FileStat>& version,
                                                   const std::string& path, const Loader& load) {
  if (!version) return load();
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
  Result<Entry> loaded = load();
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

void HandleGallery(Response& resp, const Request& /*req*/, const config::Config& cfg,
                   std::string_view /*basePath*/) {
  std::string nonce(resp.Get("X-Content-Security-Nonce"));
  if (nonce.empty()) nonce = "default-nonce";
  const PageParts& page = pageParts();
  resp.Set("Content-Type", "text/html; charset=utf-8");
  resp.Del("X-Content-Security-Nonce");
  resp.status = 200;
  resp.AppendStatic(page.head);
  if (page.hasScript) {
    resp.AppendOwned(fmt::format("<script nonce=\"{}\"{}>", nonce,
                                 cfg.PrivateBucket ? " data-bucket=\"private\"" : ""));
    resp.AppendStatic(page.tail);
  }
}

void HandleGalleryWorker(Response& resp, const Request& req) {
  // The script's tag follows its text: a reload asks, and an unchanged script costs a 304.
  static const std::string etag =
      fmt::format("\"{:016x}\"", std::hash<std::string_view>{}(GalleryWorkerScript()));
  resp.Set("Content-Type", "text/javascript; charset=utf-8");
  resp.Set("Cache-Control", "no-cache");
  resp.Set("ETag", etag);
  std::string_view ifNoneMatch = req.Header("If-None-Match");
  if (!ifNoneMatch.empty() && matchesTag(ifNoneMatch, {etag})) {
    resp.status = 304;
    return;
  }
  resp.status = 200;
  resp.AppendStatic(GalleryWorkerScript());
}

void HandleJSON(Response& resp, const Request& req, const config::Config& /*cfg*/,
                CatalogueCache& cache) {
  auto st = platform::Stat(models::kCataloguePath);
  if (st && !st->has_value()) {
    WritePlainError(resp, 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}");
    return;
  }
  std::optional<platform::FileStat> version;
  if (st && (*st)->type == platform::FileType::kRegular) version = **st;

  auto finish = [origin = std::string(req.Header("Origin")), remote = req.remoteAddr,
                 gzip = AcceptsGzip(req.Header("Accept-Encoding")),
                 ifNoneMatch = std::string(req.Header("If-None-Match"))](
                    Response& r, const CatalogueCache::Entry& entry) {
    bool allowed = !origin.empty() && isAllowedOrigin(origin);
    if (allowed) {
      r.Set("Access-Control-Allow-Origin", origin);
      r.Set("Access-Control-Allow-Methods", "GET, HEAD");
      r.Set("Access-Control-Allow-Headers", "Content-Type");
      r.Set("Access-Control-Allow-Credentials", "true");
      r.Set("Access-Control-Max-Age", "86400");
    }
    r.Set("Content-Type", "application/json; charset=utf-8");
    r.Set("Cache-Control", "public, max-age=300");
    if (!origin.empty() && !allowed) {
      platform::Log(fmt::format("可疑跨域访问尝试 - Origin: {}, IP: {}", origin, remote));
    }
    bool compressed = gzip && !entry->gzip.empty();
    // Caches must keep the two forms apart even when this client gets the plain one.
    r.Set("Vary", "Accept-Encoding");
    r.Set("ETag", compressed ? entry->gzipEtag : entry->etag);
    r.Set("Last-Modified", entry->lastModified);
    if (!ifNoneMatch.empty() && matchesTag(ifNoneMatch, {entry->etag, entry->gzipEtag})) {
      r.status = 304;
      return;
    }
    if (compressed) r.Set("Content-Encoding", "gzip");
    r.status = 200;
    // The body shares the cached entry: no copy per request, and the entry stays alive while
    // a slow client reads even after a new version replaced it in the cache.
    if (compressed) {
      r.AppendShared(std::shared_ptr<const std::string>(entry, &entry->gzip),
                     entry->gzipFile.get());
    } else {
      r.AppendShared(std::shared_ptr<const std::string>(entry, &entry->bytes));
    }
  };

  if (version) {
    if (auto entry = cache.Find(*version)) {
      finish(resp, entry);
      return;
    }
  }
  // Reading, checking and compressing a large catalogue takes a while: do it off the I/O
  // threads, once per version.
  resp.deferred = [finish, version, &cache](Response& r) {
    auto entry = cache.Load(version, models::kCataloguePath, [&version] {
      return LoadCatalogueVersion(models::kCataloguePath, version ? version->mtime.tv_sec : 0);
    });
    if (!entry) {
      platform::Log(entry.error().message);
      bool unreadable = entry.error().message != "JSON数据格式无效";
      WritePlainError(
          r, 500,
          unreadable ? "{\"error\": \"数据文件读取失败\"}" : "{\"error\": \"数据文件格式错误\"}");
      return;
    }
    finish(r, *entry);
  };
}

void HandlePhoto(Response& resp, const Request& req, const config::Config& cfg,
                 const cos::ObjectSigner& signer, std::string_view key, std::int64_t now) {
  // Only catalogue pictures are handed out: a visitor must not read the rest of the bucket.
  if (key.empty() || key.back() == '/' || !key.starts_with(cfg.Prefix)) {
    WritePlainError(resp, 404, "404 page not found");
    return;
  }
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      WritePlainError(resp, 404, "404 page not found");
      return;
    }
  }
  if (!cos::IsImageProcessingQuery(req.rawQuery)) {
    WritePlainError(resp, 400, "不支持的图片参数");
    return;
  }
  cos::SignedAddress address = signer.Sign(key, req.rawQuery, now);
  std::int64_t maxAge = std::max<std::int64_t>(0, address.expires - now - kRedirectMarginSeconds);
  resp.status = 302;
  resp.Set("Location", std::move(address.url));
  resp.Set("Cache-Control", fmt::format("private, max-age={}", maxAge));
}

struct SharedCheck::Round {
  std::mutex mutex;
  bool started = false;
  std::promise<cos::ConnectionStatus> promise;
  std::shared_future<cos::ConnectionStatus> result = promise.get_future().share();
};

std::shared_ptr<SharedCheck::Round> SharedCheck::Join() {
  std::lock_guard lock(m_mutex);
  if (!m_open) m_open = std::make_shared<Round>();
  return m_open;
}

cos::ConnectionStatus SharedCheck::Run(const std::shared_ptr<Round>& round, const Check& check) {
  bool runIt = false;
  {
    std::lock_guard lock(round->mutex);
    runIt = !std::exchange(round->started, true);
  }
  if (!runIt) {
    {
      std::lock_guard lock(m_mutex);
      ++m_waiting;
    }
    round->result.wait();
    {
      std::lock_guard lock(m_mutex);
      --m_waiting;
    }
    return round->result.get();
  }
  // Whichever request of the round gets a worker first runs the check, so waiters never
  // hold every worker while the one that would answer them is queued.
  auto close = [&] {
    std::lock_guard lock(m_mutex);
    if (m_open == round) m_open.reset();
  };
  try {
    cos::ConnectionStatus st = check();
    close();
    round->promise.set_value(st);
    return st;
  } catch (...) {
    close();
    round->promise.set_exception(std::current_exception());
    throw;
  }
}

std::size_t SharedCheck::Waiting() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

void HandleHealth(Response& resp, const Request& req, const config::Config& cfg) {
  static SharedCheck processCheck;
  HandleHealth(resp, req, cfg, processCheck);
}

void HandleHealth(Response& resp, const Request& /*req*/, const config::Config& cfg,
                  SharedCheck& shared) {
  resp.Set("Content-Type", "application/json; charset=utf-8");
  HealthStatus h;
  h.Timestamp = platform::FormatRFC3339Local(std::time(nullptr));
  h.WebServer = cfg.EnableWebServer;
  auto st = platform::Stat(models::kCataloguePath);
  h.DataFile = st && st->has_value();
  auto finish = [](Response& r, const HealthStatus& record) {
    r.Set("Cache-Control", "no-cache, no-store, must-revalidate");
    r.Set("Access-Control-Allow-Origin", "*");
    r.status = 200;
    r.AppendOwned(MarshalHealth(record));
  };
  if (cfg.CheckConnection && !cfg.TestMode) {
    // The COS check waits on the network: run it off the I/O threads.
    resp.deferredWait = Response::Wait::kNetwork;
    auto round = shared.Join();
    resp.deferred = [h, &cfg, &shared, round, finish](Response& r) mutable {
      h.COS = shared.Run(round, [&cfg] {
        cos::Client client = cos::CreateClient(cfg);
        // A monitor asks again soon; a bucket that hangs must not hold it for the transfer
        // limits of a catalogue build.
        client.SetRequestTimeout(kHealthCheckTimeout);
        return cos::CheckConnection(client, cfg);
      });
      if (!h.COS->Connected) h.Status = "degraded";
      finish(r, h);
    };
    return;
  }
  finish(resp, h);
}

}  // namespace kv::server
