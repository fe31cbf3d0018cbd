#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace kv::cos {

struct HttpResponse {
  long status = 0;
  std::string requestId;  // x-cos-request-id, when sent
  std::string traceId;    // x-cos-trace-id, when sent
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
  // content of `body` (whose capacity is reused from call to call). Fails only when no HTTP
  // answer arrives; the error is libcurl's description.
  Result<HttpResponse> Send(const std::string& method, const std::string& url,
                            const std::vector<std::string>& headers, std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kv::cos
