#include "cos/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/text.hpp"

namespace kv::cos {
namespace {

constexpr long kConnectTimeoutSeconds = 10;
constexpr long kStallSeconds = 60;

// An error answer's body is a short document naming the failure; it is kept whole even where a
// successful answer's body is limited to a few bytes.
constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;

struct BodySink {
  CURL* curl;
  std::string* body;
  std::size_t limit;
  bool cut = false;
  bool started = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (!sink->started) {
    sink->started = true;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300) sink->limit = std::max(sink->limit, kErrorBodyLimit);
  }
  const size_t room = sink->limit - sink->body->size();
  if (n > room) {
    // Returning less than was given ends the transfer: the rest is never downloaded.
    sink->body->append(data, room);
    sink->cut = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

bool headerIs(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         platform::EqualFoldASCII(line.substr(0, name.size()), name);
}

std::string headerValue(std::string_view line, size_t nameLen) {
  // The line still ends in the CRLF that curl hands over.
  return std::string(platform::TrimSpace(line.substr(nameLen + 1), platform::SpaceSet::kAscii));
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  if (headerIs(line, "x-cos-request-id")) resp->requestId = headerValue(line, 16);
  if (headerIs(line, "x-cos-trace-id")) resp->traceId = headerValue(line, 14);
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Held by pointer, so moving the session leaves errbuf, whose address the handle keeps, in place.
struct HttpSession::Impl {
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds timeout{0};  // zero: no limit on the whole request
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpSession::HttpSession() : m_impl(std::make_unique<Impl>()) {}
HttpSession::~HttpSession() = default;
HttpSession::HttpSession(HttpSession&&) noexcept = default;
HttpSession& HttpSession::operator=(HttpSession&&) noexcept = default;

void HttpSession::SetTimeout(std::chrono::milliseconds limit) { m_impl->timeout = limit; }

Result<HttpResponse> HttpSession::Send(const std::string& method, const std::string& url,
                                       const std::vector<std::string>& headers, std::string& body,
                                       std::size_t bodyLimit) {
  if (m_impl->curl == nullptr) {
    m_impl->curl = curl_easy_init();
    if (m_impl->curl == nullptr) return Error{"无法初始化 HTTP 客户端"};
  }
  CURL* c = m_impl->curl;
  HttpResponse resp;
  body.clear();
  BodySink sink{c, &body, bodyLimit};
  const bool limited = bodyLimit != std::numeric_limits<std::size_t>::max();
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (next == nullptr) return Error{"无法构造 HTTP 请求头"};
    (void)list.release();  // `next` is the same list, grown
    list.reset(next);
  }
  m_impl->errbuf[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, m_impl->errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_impl->timeout.count()));
  // A limited body is a byte range of a file: it must arrive as stored, not re-encoded, so
  // the bytes counted are the file's own.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, limited ? nullptr : "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "kel-varda/1.0");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc == CURLE_WRITE_ERROR && sink.cut) {
    resp.cut = true;
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    std::string text = m_impl->errbuf[0] != '\0' ? m_impl->errbuf : curl_easy_strerror(rc);
    return Error{text};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace kv::cos
