#pragma once

#include <cstddef>
#include <cstdint>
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

// Header fields a server puts on every answer, fixed for its configuration but for one token
// per answer (the nonce) that some of their values hold. Built once, so an answer refers to
// the block instead of building eight fields and a policy text of its own.
class PresetHeaders {
 public:
  // `fields` in order; each `mark` in a value stands for the answer's token.
  PresetHeaders(const std::vector<std::pair<std::string_view, std::string>>& fields,
                std::string_view mark);

  struct Field {
    std::string name;
    std::vector<std::string> pieces;  // the value's text between the tokens
    std::string lineStart;            // "Name: " + the first piece
  };
  const std::vector<Field>& fields() const { return m_fields; }
  // The field's index, or -1.
  int Find(std::string_view name) const;
  // Every field's "Name: value\r\n" line, in order, as one text cut where each token goes.
  const std::vector<std::string>& lines() const { return m_lines; }

 private:
  std::vector<Field> m_fields;
  std::vector<std::string> m_lines;
};

class Response {
 public:
  int status = 200;

  // Starts the answer's fields with `preset` (which must outlive the response), its token
  // `token` (at most kMaxToken bytes). Handlers still set, read and delete those fields as
  // any other.
  static constexpr std::size_t kMaxToken = 32;
  void UsePreset(const PresetHeaders* preset, std::string_view token);

  // Sets a header, replacing an earlier value in place.
  void Set(std::string_view name, std::string_view value);
  std::string_view Get(std::string_view name) const;
  void Del(std::string_view name);
  // Every field in order, the preset's first.
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // Appends every field but Content-Length (the transport states the length it sends) as
  // "Name: value\r\n" lines.
  void AppendHeaderLines(std::string& out) const;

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

  // Makes the response as a new one, keeping the memory its fields and body list took, so a
  // connection's next answer allocates nothing for them.
  void Reset();

  // What deferred work waits on: a file read, or the network (which can take much longer and
  // must not hold up file reads). The server chooses where each kind runs.
  enum class Blocking { kFileRead, kNetwork };
  // Work that may block, with what it needs: the server runs it off its I/O threads and sends
  // the response once it returns.
  struct Deferred {
    Blocking needs = Blocking::kFileRead;
    std::function<void(Response&)> work;
    explicit operator bool() const { return static_cast<bool>(work); }
  };
  Deferred deferred;
  // Leaves `work` to run off the I/O threads before the response is sent.
  void Defer(Blocking needs, std::function<void(Response&)> work);
  // The deferred work, leaving none behind.
  Deferred TakeDeferred();

 private:
  std::string_view token() const { return {m_token, m_tokenSize}; }
  bool presetShown(int i) const { return !(m_presetDropped & (1u << i)); }
  void presetValue(int i, std::string& out) const;
  // Turns the preset's fields into ordinary ones, for a handler that changes one of them.
  void unpreset();

  using Field = std::pair<std::string, std::string>;
  // The preset's fields still shown, as ordinary ones.
  void appendPresetFields(std::vector<Field>& out) const;
  const PresetHeaders* m_preset = nullptr;
  std::uint32_t m_presetDropped = 0;
  char m_token[kMaxToken] = {};
  std::size_t m_tokenSize = 0;
  std::vector<Field> m_headers;
  // Fields of earlier answers, kept for their memory: the last is reused first.
  std::vector<Field> m_spare;
  // headers()'s list, built when asked for after a change.
  mutable std::vector<Field> m_allHeaders;
  mutable bool m_allStale = true;
  std::vector<BodyChunk> m_body;
};

// The reason phrase of a status line: the standard one of every code HTTP defines ("Not
// Found"), "Unknown" for any other.
std::string_view ReasonPhrase(int status);

// The plain error answer: text content type, "nosniff", the message and a line feed.
void WritePlainError(Response& resp, int status, std::string_view message);

// A decoded path as a Location header carries it: bytes outside the path's safe set
// percent-escaped.
std::string EscapeURLPath(std::string_view path);

// True when an If-None-Match value names one of `tags` (each quoted, none empty), with the
// weak comparison conditional GETs use: a "W/" prefix does not matter; "*" names any.
bool MatchesETag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags);

}  // namespace kv::server
