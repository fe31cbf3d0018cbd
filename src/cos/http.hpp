#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kv::cos {

struct HttpResponse {
  long status = 0;
  std::string requestId;  // x-cos-request-id, when sent
  std::string traceId;    // x-cos-trace-id, when sent
  bool cut = false;       // the body reached the request's limit and the transfer was ended
};

// One connection-reusing HTTP client (libcurl). Connects within 10 s and fails a transfer
// that makes no progress for 60 s. Move-only.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(HttpSession&&) noexcept;
  HttpSession& operator=(HttpSession&&) noexcept;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Bounds each later request as a whole, connecting included; zero (the default) leaves only
  // the connect and stall limits. A request that runs out fails with libcurl's timeout text.
  void SetTimeout(std::chrono::milliseconds limit);

  // Sends GET or HEAD to `url` with `headers` ("Name: value"); the answer's body replaces the
  // content of `body` (whose capacity is reused from call to call). At most `bodyLimit` bytes
  // of a successful answer's body are kept (of an error answer's, at least 64 KiB): once more
  // arrive the transfer ends there (`cut` set, the connection is not reused), so an answer
  // larger than asked for, such as a whole file where a range was asked, costs no more than
  // the limit. Fails only when no HTTP answer arrives; the error is
  // libcurl's description.
  Result<HttpResponse> Send(const std::string& method, const std::string& url,
                            const std::vector<std::string>& headers, std::string& body,
                            std::size_t bodyLimit = std::numeric_limits<std::size_t>::max());

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kv::cos
