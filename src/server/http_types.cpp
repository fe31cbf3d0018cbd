#include "server/http_types.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "platform/net.hpp"
#include "platform/text.hpp"

namespace kv::server {
using platform::EqualFoldASCII;

namespace {

// A path segment's own characters (pchar) and "/".
constexpr platform::KeptBytes kPathBytes{"$&+,/:;=@"};

}  // namespace

std::string EscapeURLPath(std::string_view path) {
  return platform::PercentEncoded(path, kPathBytes);
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

PresetHeaders::PresetHeaders(const std::vector<std::pair<std::string_view, std::string>>& fields,
                             std::string_view mark) {
  for (const auto& [name, value] : fields) {
    Field f;
    f.name = std::string(name);
    std::string_view rest = value;
    for (;;) {
      auto at = mark.empty() ? std::string_view::npos : rest.find(mark);
      f.pieces.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + mark.size());
    }
    f.lineStart = f.name + ": " + f.pieces.front();
    m_fields.push_back(std::move(f));
  }
  m_lines.emplace_back();
  for (const auto& f : m_fields) {
    m_lines.back() += f.lineStart;
    for (std::size_t k = 1; k < f.pieces.size(); ++k) m_lines.push_back(f.pieces[k]);
    m_lines.back() += "\r\n";
  }
}

int PresetHeaders::Find(std::string_view name) const {
  for (std::size_t i = 0; i < m_fields.size(); ++i) {
    if (EqualFoldASCII(m_fields[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

void Response::UsePreset(const PresetHeaders* preset, std::string_view token) {
  // The dropped-field mask has a bit per field; a longer token than the room would be cut.
  if (preset && preset->fields().size() > 32) std::abort();
  if (token.size() > kMaxToken) std::abort();
  unpreset();
  m_preset = preset;
  m_presetDropped = 0;
  std::copy(token.begin(), token.end(), m_token);
  m_tokenSize = token.size();
  m_allStale = true;
}

void Response::presetValue(int i, std::string& out) const {
  const auto& pieces = m_preset->fields()[i].pieces;
  out.assign(pieces.front());
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    out += token();
    out += pieces[k];
  }
}

void Response::appendPresetFields(std::vector<Field>& out) const {
  for (std::size_t i = 0; i < m_preset->fields().size(); ++i) {
    if (!presetShown(static_cast<int>(i))) continue;
    Field f;
    f.first = m_preset->fields()[i].name;
    presetValue(static_cast<int>(i), f.second);
    out.push_back(std::move(f));
  }
}

void Response::unpreset() {
  if (!m_preset) return;
  std::vector<Field> fields;
  appendPresetFields(fields);
  m_preset = nullptr;
  m_presetDropped = 0;
  m_headers.insert(m_headers.begin(), std::make_move_iterator(fields.begin()),
                   std::make_move_iterator(fields.end()));
  m_allStale = true;
}

void Response::Set(std::string_view name, std::string_view value) {
  m_allStale = true;
  if (m_preset) {
    int i = m_preset->Find(name);
    if (i >= 0 && presetShown(i)) {
      // Setting a field the preset already holds as it stands (the plain error's "nosniff")
      // changes nothing; any other change makes the preset's fields ordinary ones.
      const auto& f = m_preset->fields()[i];
      if (f.pieces.size() == 1 && f.pieces.front() == value) return;
      unpreset();
    }
  }
  for (auto& [k, v] : m_headers) {
    if (EqualFoldASCII(k, name)) {
      v.assign(value);
      return;
    }
  }
  Field f;
  if (!m_spare.empty()) {
    f = std::move(m_spare.back());
    m_spare.pop_back();
  }
  f.first.assign(name);
  f.second.assign(value);
  m_headers.push_back(std::move(f));
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : m_headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  if (m_preset) {
    int i = m_preset->Find(name);
    if (i >= 0 && presetShown(i)) {
      const auto& pieces = m_preset->fields()[i].pieces;
      if (pieces.size() == 1) return pieces.front();
      for (const auto& [k, v] : headers()) {
        if (EqualFoldASCII(k, name)) return v;
      }
    }
  }
  return {};
}

void Response::Del(std::string_view name) {
  m_allStale = true;
  if (m_preset) {
    int i = m_preset->Find(name);
    if (i >= 0) m_presetDropped |= 1u << i;
  }
  for (auto it = m_headers.begin(); it != m_headers.end();) {
    if (EqualFoldASCII(it->first, name)) {
      m_spare.push_back(std::move(*it));
      it = m_headers.erase(it);
    } else {
      ++it;
    }
  }
}

const std::vector<std::pair<std::string, std::string>>& Response::headers() const {
  if (!m_preset) return m_headers;
  if (m_allStale) {
    m_allHeaders.clear();
    appendPresetFields(m_allHeaders);
    m_allHeaders.insert(m_allHeaders.end(), m_headers.begin(), m_headers.end());
    m_allStale = false;
  }
  return m_allHeaders;
}

void Response::AppendHeaderLines(std::string& out) const {
  if (m_preset && m_presetDropped == 0) {
    // All of the preset's fields as they stand: its lines with the token between the cuts.
    const auto& lines = m_preset->lines();
    out += lines.front();
    for (std::size_t k = 1; k < lines.size(); ++k) {
      out += token();
      out += lines[k];
    }
  } else if (m_preset) {
    const auto& fields = m_preset->fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!presetShown(static_cast<int>(i))) continue;
      out += fields[i].lineStart;
      for (std::size_t k = 1; k < fields[i].pieces.size(); ++k) {
        out += token();
        out += fields[i].pieces[k];
      }
      out += "\r\n";
    }
  }
  for (const auto& [name, value] : m_headers) {
    if (EqualFoldASCII(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

void Response::Reset() {
  status = 200;
  m_preset = nullptr;
  m_presetDropped = 0;
  m_tokenSize = 0;
  // Kept in reverse, so the next answer's first field gets the memory this one's first had.
  while (!m_headers.empty()) {
    m_spare.push_back(std::move(m_headers.back()));
    m_headers.pop_back();
  }
  m_allHeaders.clear();
  m_allStale = true;
  m_body.clear();
  deferred = {};
}

void Response::Defer(Blocking needs, std::function<void(Response&)> work) {
  deferred = Deferred{needs, std::move(work)};
}

Response::Deferred Response::TakeDeferred() {
  Deferred out = std::move(deferred);
  deferred = {};
  return out;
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

std::string_view ReasonPhrase(int status) {
  std::string_view text = platform::HttpStatusText(status);
  return text.empty() ? std::string_view("Unknown") : text;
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
