#include "server/request_reader.hpp"

#include "platform/text.hpp"

namespace kv::server {

void RequestReader::on_request_impl(http::verb /*method*/, beast::string_view methodString,
                                    beast::string_view target, int version,
                                    beast::error_code& /*ec*/) {
  m_req.method.assign(methodString);
  m_target.assign(target);
  m_version = static_cast<unsigned>(version);
}

void RequestReader::on_response_impl(int /*code*/, beast::string_view /*reason*/, int /*version*/,
                                     beast::error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestReader::on_field_impl(http::field name, beast::string_view nameString,
                                  beast::string_view value, beast::error_code& ec) {
  if (nameString.size() > kFieldLimit || value.size() > kFieldLimit) {
    ec = http::error::header_limit;
    return;
  }
  if (name == http::field::transfer_encoding) {
    // The library takes any list whose last coding is "chunked", and anything else as no body
    // at all; we decode only chunked, so anything else, or a second field, is refused.
    if (m_transferEncoding || !platform::EqualFoldASCII(value, "chunked")) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    m_transferEncoding = true;
  }
  auto& headers = m_req.headers;
  if (m_fields < headers.size()) {
    headers[m_fields].first.assign(nameString);
    headers[m_fields].second.assign(value);
  } else {
    headers.emplace_back(nameString, value);
  }
  ++m_fields;
}

void RequestReader::on_header_impl(beast::error_code& /*ec*/) { m_req.headers.resize(m_fields); }

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& /*length*/,
                                      beast::error_code& /*ec*/) {}

std::size_t RequestReader::on_body_impl(beast::string_view body, beast::error_code& /*ec*/) {
  return body.size();
}

void RequestReader::on_chunk_header_impl(std::uint64_t /*size*/, beast::string_view /*extensions*/,
                                         beast::error_code& /*ec*/) {}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t /*remain*/, beast::string_view body,
                                              beast::error_code& /*ec*/) {
  return body.size();
}

void RequestReader::on_finish_impl(beast::error_code& /*ec*/) {}

bool ParseTarget(std::string_view target, std::string& path, std::string& query,
                 std::optional<std::string_view>& authority) {
  authority.reset();
  if (platform::HasPrefixFoldASCII(target, "http://") ||
      platform::HasPrefixFoldASCII(target, "https://")) {
    auto start = target.find("://") + 3;
    auto slash = target.find('/', start);
    authority = target.substr(start, slash == std::string_view::npos ? slash : slash - start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return false;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (q == std::string_view::npos) {
    query.clear();
  } else {
    query.assign(target.substr(q + 1));
  }
  if (auto hash = query.find('#'); hash != std::string::npos) query.erase(hash);
  auto decoded = platform::PercentDecode(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

int RefusalStatus(const beast::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::end_of_stream).category();
  if (ec == http::error::end_of_stream || ec.category() != httpCategory) return 0;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace kv::server
