#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::server {

// A request as the handlers see it, independent of the transport.
struct Request {
  std::string method;
  std::string path;      // decoded URL path
  std::string rawQuery;  // text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remoteAddr;  // "ip:port" as the connection gives it ("[::1]:port" for IPv6)
  bool peerIsLoopback = false;

  // The first value of a header (case-insensitive name), or "".
  std::string_view Header(std::string_view name) const;
};

// A piece of a response body; `keep` holds the bytes alive when they are not static. When
// `file` is not -1, that descriptor (kept open by `keep` as well) holds the same bytes from
// offset 0, so the transport may send them from the file instead.
struct BodyChunk {
  std::shared_ptr<const void> keep;
  const char* data = nullptr;
  std::size_t size = 0;
  int file = -1;
};

class Response {
 public:
  int status = 200;

  // Sets a header, replacing an earlier value in place.
  void Set(std::string_view name, std::string value);
  std::string_view Get(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return m_headers; }

  // Body pieces, sent in order.
  void AppendStatic(std::string_view text);
  void AppendOwned(std::string text);
  // `file`, when given, holds the same bytes as `text` and lives as long as `text` does.
  void AppendShared(std::shared_ptr<const std::string> text, int file = -1);
  // `bytes` stay valid while `keep` lives; `file`, when given, holds them from offset 0.
  void AppendShared(std::shared_ptr<const void> keep, std::string_view bytes, int file = -1);
  const std::vector<BodyChunk>& body() const { return m_body; }
  std::size_t BodySize() const;
  void ClearBody() { m_body.clear(); }

  // Work that may block (file reads, COS requests): when set, the server runs it off its I/O
  // threads and sends the response once it returns.
  std::function<void(Response&)> deferred;
  // What the deferred work waits on: the disk, or the network (which can take much longer and
  // must not hold up file work).
  enum class Wait { kFile, kNetwork } deferredWait = Wait::kFile;

 private:
  std::vector<std::pair<std::string, std::string>> m_headers;
  std::vector<BodyChunk> m_body;
};

// The plain error answer: text content type, "nosniff", the message and a line feed.
void WritePlainError(Response& resp, int status, std::string_view message);

// A decoded path as a Location header carries it: bytes outside the path's safe set
// percent-escaped.
std::string EscapeURLPath(std::string_view path);

// True when an If-None-Match value names one of `tags` (each quoted, none empty), with the
// weak comparison conditional GETs use: a "W/" prefix does not matter; "*" names any.
bool MatchesETag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags);

}  // namespace kv::server
