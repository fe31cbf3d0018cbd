#include "cos/client.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "cos/http.hpp"
#include "cos/mime.hpp"
#include "cos/signer.hpp"
#include "cos/url.hpp"
#include "platform/clock.hpp"
#include "platform/net.hpp"
#include "platform/text.hpp"

namespace kv::cos {
namespace {

constexpr std::int64_t kSignLeadSeconds = 60;  // tolerate a local clock a little ahead
constexpr std::int64_t kSignValiditySeconds = 3600;

// The text of a COS error answer: its code and message when the body carries them.
std::string describeFailure(const std::string& method, const std::string& url,
                            const HttpResponse& resp, const std::string& body) {
  std::string requestId = resp.requestId;
  std::string traceId = resp.traceId;
  pugi::xml_document doc;
  if (!body.empty() &&
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8)) {
    if (pugi::xml_node err = doc.child("Error")) {
      if (*err.child_value("RequestId") != '\0') requestId = err.child_value("RequestId");
      if (*err.child_value("TraceId") != '\0') traceId = err.child_value("TraceId");
      return fmt::format("{} {}: {} {}(Message: {}, RequestId: {}, TraceId: {})", method, url,
                         resp.status, err.child_value("Code"), err.child_value("Message"),
                         requestId, traceId);
    }
  }
  std::string text = fmt::format("{} {}: {}", method, url, resp.status);
  if (auto reason = platform::HttpStatusText(static_cast<int>(resp.status)); !reason.empty()) {
    text += " ";
    text += reason;
  }
  if (!requestId.empty()) text += fmt::format(" (RequestId: {})", requestId);
  return text;
}

}  // namespace

Client::Client() : m_http(std::make_unique<HttpSession>()) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::SetRequestTimeout(std::chrono::milliseconds limit) { m_http->SetTimeout(limit); }

Client CreateClient(const config::Config& cfg) {
  Client c;
  c.m_secretId = cfg.SecretId;
  c.m_secretKey = cfg.SecretKey;
  auto address = ResolveBucketAddress(cfg);
  if (!address) {
    c.m_addressError = address.error().message;
    return c;
  }
  c.m_origin = std::move(address->origin);
  c.m_host = std::move(address->host);
  c.m_path = std::move(address->path);
  return c;
}

Result<HttpResponse> Client::exchange(const std::string& method, const std::string& url,
                                      std::string path, const NameValues& params,
                                      const NameValues& headers, std::string& body,
                                      std::size_t bodyLimit) {
  std::int64_t now = std::time(nullptr);
  SignInput in{method,
               std::move(path),
               params,
               {{"host", m_host}},
               m_secretId,
               m_secretKey,
               now - kSignLeadSeconds,
               now + kSignValiditySeconds};
  std::vector<std::string> sent = {"Host: " + m_host};
  for (const auto& [name, value] : headers) {
    in.headers.emplace_back(name, value);
    std::string& line = sent.emplace_back(name);
    line += ": ";
    line += value;
  }
  Signature sig = SignRequest(in);
  sent.push_back("Authorization: " + sig.authorization);
  auto resp = m_http->Send(method, url, sent, body, bodyLimit);
  if (!resp) return Error{fmt::format("{} {}: {}", method, url, resp.error().message)};
  return resp;
}

Status Client::send(const std::string& method, const NameValues& params) {
  if (!m_addressError.empty()) return Error{m_addressError};
  std::string url = m_origin + m_path;
  for (size_t i = 0; i < params.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += SignEscape(params[i].first) + "=" + SignEscape(params[i].second);
  }
  KV_TRY_ASSIGN(HttpResponse resp,
                exchange(method, url, platform::PercentDecode(m_path).value_or(m_path), params, {},
                         m_body, std::numeric_limits<std::size_t>::max()));
  if (resp.status < 200 || resp.status > 299) {
    return Error{describeFailure(method, url, resp, m_body)};
  }
  return {};
}

Result<RangeRead> Client::GetObjectRange(std::string_view key, std::uint64_t offset,
                                         std::size_t length, std::string& out) {
  out.clear();
  if (!m_addressError.empty()) return Error{m_addressError};
  std::string url = m_origin + m_path;
  url += EncodeKeyToPath(key);
  std::string path = platform::PercentDecode(m_path).value_or(m_path);
  path += key;
  const std::uint64_t last = offset + length - 1;
  // The range is signed, so no one on the way can widen it into a whole-file download.
  NameValues headers = {{"Range", fmt::format("bytes={}-{}", offset, last)}};
  // A server that ignores the range sends the file from its start: what precedes the range
  // is read and dropped, what follows it is never fetched.
  KV_TRY_ASSIGN(HttpResponse resp, exchange("GET", url, std::move(path), {}, headers, out,
                                            static_cast<std::size_t>(last + 1)));
  RangeRead read;
  read.status = resp.status;
  if (resp.status == 206) {
    if (out.size() > length) out.resize(length);
  } else if (resp.status == 200) {
    out.erase(0, std::min<std::size_t>(out.size(), static_cast<std::size_t>(offset)));
  } else {
    if (resp.status != 416) read.error = describeFailure("GET", url, resp, out);
    out.clear();
  }
  return read;
}

Status Client::HeadBucket() { return send("HEAD", {}); }

Result<ListPage> Client::GetBucket(const std::string& prefix, const std::string& marker,
                                   int maxKeys) {
  NameValues params;
  if (!prefix.empty()) params.emplace_back("prefix", prefix);
  if (!marker.empty()) params.emplace_back("marker", marker);
  params.emplace_back("max-keys", std::to_string(maxKeys));
  KV_TRY(send("GET", params));
  return ParseListPage(m_body);
}

ConnectionStatus CheckConnection(Client& client, const config::Config& cfg) {
  ConnectionStatus st;
  st.Bucket = cfg.Bucket;
  st.Region = cfg.Region;
  std::int64_t start = platform::MonotonicMillis();
  Status head = client.HeadBucket();
  st.ResponseTime = platform::MonotonicMillis() - start;
  st.Connected = head.ok();
  if (!head) st.ErrorMessage = Wrap(head.error(), "COS连接失败").message;
  return st;
}

Status TestConnectionMode(const config::Config& cfg) {
  Client client = CreateClient(cfg);
  ConnectionStatus st = CheckConnection(client, cfg);
  if (!st.Connected) return Error{"COS连接测试失败: " + st.ErrorMessage};
  if (auto page = client.GetBucket(cfg.Prefix, "", 1); !page) {
    return Wrap(page.error(), "COS读取权限验证失败");
  }
  return {};
}

Result<long> AnonymousReadStatus(const std::string& url) {
  constexpr auto kLimit = std::chrono::seconds(10);
  HttpSession http;
  http.SetTimeout(kLimit);
  // One byte is enough to learn whether the picture is served; a server that ignores the
  // range is cut off after it.
  std::string body;
  auto resp = http.Send("GET", url, {"Range: bytes=0-0"}, body, 1);
  if (!resp) return Error{fmt::format("GET {}: {}", url, resp.error().message)};
  return resp->status;
}

Result<std::string> FirstPictureURL(Client& client, const config::Config& cfg) {
  constexpr int kPageSize = 1000;
  auto page = client.GetBucket(cfg.Prefix, "", kPageSize);
  if (!page) return Wrap(page.error(), "获取 COS 对象列表失败");
  for (const ListEntry& e : page->contents) {
    if (e.key.empty() || e.key.back() == '/') continue;
    std::string_view name = e.key;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    if (GetMimeType(name).rfind("image/", 0) != 0) continue;
    return BuildBaseURL(cfg) + EncodeKeyToURL(e.key);
  }
  return std::string();
}

Result<FileInfoList> ListAllObjects(Client& client, const config::Config& cfg,
                                    const ListProgress& progress) {
  constexpr int kPageSize = 1000;
  std::string base = BuildBaseURL(cfg);
  fmt::print("使用基础 URL: {}\n", base);
  fmt::print("扫描前缀: {}\n", cfg.Prefix);
  std::fflush(stdout);

  FileInfoList files(std::move(base));
  std::string marker;
  int pages = 0;
  for (;;) {
    auto page = client.GetBucket(cfg.Prefix, marker, kPageSize);
    if (!page) return Wrap(page.error(), "获取 COS 对象列表失败");
    ++pages;
    for (const ListEntry& e : page->contents) {
      if (e.key.empty() || e.key.back() == '/') continue;
      if (auto added = files.Add(e.key, e.size, e.lastModified, e.etag); !added) {
        return Wrap(added.error(), "获取 COS 对象列表失败");
      }
    }
    if (progress) progress(pages, files.size());
    if (!page->truncated) break;

    std::string next = std::move(page->nextMarker);
    if (next.empty()) {
      // The service names the next marker on truncated pages; without one, go on after the
      // page's last key, which is what it would have named.
      if (page->contents.empty()) {
        return Error{fmt::format(
            "获取 COS 对象列表失败: 第 {} 页标记为未完结，但既没有对象也没有下一页标记", pages)};
      }
      next = std::move(page->contents.back().key);
    }
    if (next <= marker) {
      return Error{fmt::format(
          "获取 COS 对象列表失败: 第 {} 页的下一页标记 '{}' 没有前进，列表无法继续", pages, next)};
    }
    marker = std::move(next);
  }
  files.Sort();
  return files;
}

}  // namespace kv::cos
