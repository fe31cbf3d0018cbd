#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "cos/file_info_list.hpp"
#include "cos/listing.hpp"
#include "cos/signer.hpp"
#include "models/types.hpp"
#include "platform/result.hpp"

namespace kv::cos {

class HttpSession;
struct HttpResponse;

// The result of one connection test.
struct ConnectionStatus {
  bool Connected = false;
  std::string ErrorMessage;
  std::int64_t ResponseTime = 0;  // milliseconds
  std::string Bucket;
  std::string Region;
};

// What a ranged object read was answered.
struct RangeRead {
  // 206 (the range), 200 (the server ignored the range), 416 (the range starts past the end),
  // or the status of a failure.
  long status = 0;
  // For a status other than 200, 206 and 416: the client's error text, with the service's
  // code and message when it sent them.
  std::string error;
};

// A COS client for one bucket: its address and signing credentials, and one reusable HTTP
// connection. Created per use (one per thread); move-only.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Bounds each later request of this client as a whole (zero: only the connect and stall
  // limits of a transfer).
  void SetRequestTimeout(std::chrono::milliseconds limit);

  // HEAD Bucket. Fails with the client's error text.
  Status HeadBucket();
  // GET Bucket with prefix, marker (when not empty) and max-keys.
  Result<ListPage> GetBucket(const std::string& prefix, const std::string& marker, int maxKeys);
  // GET Object of bytes [offset, offset + length) of `key` (length > 0), with the Range header
  // signed beside the host, for private and public buckets alike. `out` receives only those
  // bytes: fewer where the object ends, none on 416 or a failure; an answer that ignores the
  // range is cut off once they have arrived. Fails only when no HTTP answer arrives
  // ("GET <url>: <cause>"); a refusal or server error is an answer, with its status.
  Result<RangeRead> GetObjectRange(std::string_view key, std::uint64_t offset, std::size_t length,
                                   std::string& out);

 private:
  friend Client CreateClient(const config::Config& cfg);
  Client();

  // Sends a signed request; the answer's body is left in m_body.
  Status send(const std::string& method, const NameValues& params);
  // Sends a signed request for `path` (the bucket's path and what follows, decoded as it is
  // signed) to `url`, with `headers` signed beside the host; the answer's body goes to `body`,
  // at most `bodyLimit` bytes of it. Fails only when no HTTP answer arrives.
  Result<HttpResponse> exchange(const std::string& method, const std::string& url, std::string path,
                                const NameValues& params, const NameValues& headers,
                                std::string& body, std::size_t bodyLimit);

  std::string m_origin;  // scheme://authority
  std::string m_host;    // authority, as sent in Host
  std::string m_path;    // decoded request path of the bucket, ends with "/"
  std::string m_secretId;
  std::string m_secretKey;
  std::string m_addressError;  // set when the configuration gives no usable address
  std::unique_ptr<HttpSession> m_http;
  std::string m_body;  // the last answer's body; its capacity serves every page
};

// Creates a client for the configured bucket; no request is made. An unusable bucket address
// is reported by the first request.
Client CreateClient(const config::Config& cfg);

// HEAD Bucket, timed; never fails: a failure is reported inside the record.
ConnectionStatus CheckConnection(Client& client, const config::Config& cfg);

// Tests that the bucket answers and can be listed. Errors: "COS连接测试失败: ...",
// "COS读取权限验证失败: ...".
Status TestConnectionMode(const config::Config& cfg);

// The status that an unsigned GET of the first byte at `url` is answered with: what a
// browser without the bucket's keys meets when it loads that picture. Waits at most 10
// seconds. Fails when no HTTP answer arrives ("GET <url>: <cause>").
Result<long> AnonymousReadStatus(const std::string& url);

// The catalogue URL of the first picture (a type beginning with "image/") on one listing page
// under the prefix; "" when that page has none. Error: "获取 COS 对象列表失败: ...".
Result<std::string> FirstPictureURL(Client& client, const config::Config& cfg);

// Called after each listing page with the pages and objects read so far.
using ListProgress = std::function<void(int pages, std::size_t objects)>;

// Lists every object under the prefix into catalogue records, newest first. Writes the base
// URL and prefix lines to standard output. Error: "获取 COS 对象列表失败: ...".
Result<FileInfoList> ListAllObjects(Client& client, const config::Config& cfg,
                                    const ListProgress& progress = {});

}  // namespace kv::cos
