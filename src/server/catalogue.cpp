#include "server/catalogue.hpp"

#include <functional>
#include <utility>

#include <fmt/format.h>

#include "models/types.hpp"
#include "platform/clock.hpp"
#include "platform/json_check.hpp"
#include "platform/log.hpp"
#include "platform/sendfile.hpp"
#include "platform/text.hpp"
#include "server/compress.hpp"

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
  v->lastModified = platform::FormatHTTPDate(mtime);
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
      platform::Log(
          fmt::format("可疑跨域访问尝试 - Origin: {}, IP: {}", platform::ForLog(origin), remote));
    }
    bool compressed = gzip && !entry->gzip.empty();
    // Caches must keep the two forms apart even when this client gets the plain one.
    r.Set("Vary", "Accept-Encoding");
    r.Set("ETag", compressed ? entry->gzipEtag : entry->etag);
    r.Set("Last-Modified", entry->lastModified);
    if (!ifNoneMatch.empty() && MatchesETag(ifNoneMatch, {entry->etag, entry->gzipEtag})) {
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

}  // namespace kv::server
