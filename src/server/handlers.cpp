#include "server/handlers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "models/types.hpp"
#include "platform/json_check.hpp"
#include "platform/localtime.hpp"
#include "platform/log.hpp"

namespace kv::server {

// Defined in the generated gallery_page.cpp.
extern const char kGalleryPage[];
extern const std::size_t kGalleryPageSize;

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

Result<std::shared_ptr<const std::string>> readChecked(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return Error{fmt::format("读取JSON文件失败: {}", data.error().message)};
  if (!platform::IsValidJSON(*data)) return Error{"JSON数据格式无效"};
  return std::make_shared<const std::string>(std::move(*data));
}

}  // namespace

std::string_view GalleryPageTemplate() { return {kGalleryPage, kGalleryPageSize}; }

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

std::shared_ptr<const std::string> CatalogueCache::Find(const platform::FileStat& version) const {
  std::lock_guard lock(m_mutex);
  if (m_version && m_version->SameVersion(version)) return m_bytes;
  return nullptr;
}

Result<CatalogueCache::Bytes> CatalogueCache::Load(const std::optional<platform::FileStat>& version,
                                                   const std::string& path, const Loader& load) {
  if (!version) return load();
  std::promise<Result<Bytes>> promise;
  {
    std::unique_lock lock(m_mutex);
    if (m_version && m_version->SameVersion(*version)) return m_bytes;
    if (m_loading.valid() && m_loadingVersion && m_loadingVersion->SameVersion(*version)) {
      auto pending = m_loading;
      lock.unlock();
      return pending.get();
    }
    m_loading = promise.get_future().share();
    m_loadingVersion = version;
  }
  Result<Bytes> loaded = load();
  {
    std::lock_guard lock(m_mutex);
    if (loaded) {
      auto after = platform::Stat(path);
      if (after && after->has_value() && (*after)->SameVersion(*version)) {
        m_version = version;
        m_bytes = *loaded;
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

void HandleJSON(Response& resp, const Request& req, const config::Config& /*cfg*/,
                CatalogueCache& cache) {
  auto st = platform::Stat(models::kCataloguePath);
  if (st && !st->has_value()) {
    WritePlainError(resp, 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}");
    return;
  }
  std::optional<platform::FileStat> version;
  if (st && (*st)->type == platform::FileType::kRegular) version = **st;

  auto finish = [origin = std::string(req.Header("Origin")), remote = req.remoteAddr](
                    Response& r, std::shared_ptr<const std::string> bytes) {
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
    r.status = 200;
    r.AppendShared(std::move(bytes));
  };

  if (version) {
    if (auto bytes = cache.Find(*version)) {
      finish(resp, std::move(bytes));
      return;
    }
  }
  // Reading and checking a large catalogue takes a while: do it off the I/O threads.
  resp.deferred = [finish, version, &cache](Response& r) {
    auto bytes = cache.Load(version, models::kCataloguePath,
                            [] { return readChecked(models::kCataloguePath); });
    if (!bytes) {
      platform::Log(bytes.error().message);
      bool unreadable = bytes.error().message != "JSON数据格式无效";
      WritePlainError(
          r, 500,
          unreadable ? "{\"error\": \"数据文件读取失败\"}" : "{\"error\": \"数据文件格式错误\"}");
      return;
    }
    finish(r, std::move(*bytes));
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

void HandleHealth(Response& resp, const Request& /*req*/, const config::Config& cfg) {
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
    resp.deferred = [h, &cfg, finish](Response& r) mutable {
      cos::Client client = cos::CreateClient(cfg);
      h.COS = cos::CheckConnection(client, cfg);
      if (!h.COS->Connected) h.Status = "degraded";
      finish(r, h);
    };
    return;
  }
  finish(resp, h);
}

}  // namespace kv::server
