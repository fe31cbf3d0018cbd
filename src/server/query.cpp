#include "server/query.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace kv::server {

std::optional<std::string> FormDecode(std::string_view s) {
  if (s.find('+') == std::string_view::npos) return platform::PercentDecode(s);
  std::string spaced(s);
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::PercentDecode(spaced);
}

QueryParams::QueryParams(std::string_view rawQuery) {
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    m_pairs.push_back({pair, FormDecode(pair.substr(0, eq)),
                       FormDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1))});
  }
}

const std::optional<std::string>* QueryParams::Find(std::string_view name) const {
  for (const auto& p : m_pairs) {
    if (p.name && *p.name == name) return &p.value;
  }
  return nullptr;
}

std::string QueryParams::Without(std::string_view name) const {
  std::string out;
  for (const auto& p : m_pairs) {
    if (p.name && *p.name == name) continue;
    if (!out.empty()) out += '&';
    out += p.raw;
  }
  return out;
}

}  // namespace kv::server
