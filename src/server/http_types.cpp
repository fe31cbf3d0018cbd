#include "server/http_types.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace kv::server {
using platform::EqualFoldASCII;

namespace {

bool keepInPath(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
         c == '/' || c == ':' || c == ';' || c == '=' || c == '@';
}

}  // namespace

std::string EscapeURLPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void Response::Set(std::string_view name, std::string value) {
  for (auto& [k, v] : m_headers) {
    if (EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  m_headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : m_headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

void Response::Del(std::string_view name) {
  std::erase_if(m_headers, [&](const auto& kv) { return EqualFoldASCII(kv.first, name); });
}

void Response::AppendStatic(std::string_view text) {
  m_body.push_back(BodyChunk{nullptr, text.data(), text.size()});
}

void Response::AppendOwned(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  m_body.push_back(BodyChunk{owned, owned->data(), owned->size()});
}

void Response::AppendShared(std::shared_ptr<const std::string> text, int file) {
  const char* data = text->data();
  std::size_t size = text->size();
  m_body.push_back(BodyChunk{std::move(text), data, size, file});
}

void Response::AppendShared(std::shared_ptr<const void> keep, std::string_view bytes, int file) {
  m_body.push_back(BodyChunk{std::move(keep), bytes.data(), bytes.size(), file});
}

std::size_t Response::BodySize() const {
  std::size_t n = 0;
  for (const auto& c : m_body) n += c.size;
  return n;
}

void WritePlainError(Response& resp, int status, std::string_view message) {
  resp.Del("Content-Length");
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.ClearBody();
  std::string body(message);
  body += '\n';
  resp.AppendOwned(std::move(body));
}

bool MatchesETag(std::string_view ifNoneMatch, std::initializer_list<std::string_view> tags) {
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    std::string_view tag = platform::TrimSpace(ifNoneMatch.substr(0, comma));
    ifNoneMatch =
        comma == std::string_view::npos ? std::string_view{} : ifNoneMatch.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
  }
  return false;
}

}  // namespace kv::server
