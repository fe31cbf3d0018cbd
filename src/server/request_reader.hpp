#pragma once

// Private to the server package: reading a request's head off the wire into a Request.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/beast.hpp"
#include "server/http_types.hpp"

namespace kv::server {

// Reads a request's head straight into the connection's Request, reused from one request to
// the next: once its strings have grown, a kept-alive client's requests allocate nothing
// here. No answer reads a body: it is parsed within the limit and dropped. Refuses, with
// http::error::bad_transfer_encoding, a request whose Transfer-Encoding is anything but the
// single coding "chunked": a coding we cannot decode would leave its body to be read as the
// next request.
class RequestReader : public http::basic_parser<true> {
 public:
  // A field's name or value is held to 64 KiB: such a field is refused (431) though within
  // the header limit.
  static constexpr std::size_t kFieldLimit = 0xFFFF - 2;

  // `req` and `target` are filled as the head is read and must outlive the reader.
  RequestReader(Request& req, std::string& target) : m_req(req), m_target(target) {}

  // The request's HTTP version: 10 or 11.
  unsigned Version() const { return m_version; }

 private:
  void on_request_impl(http::verb method, beast::string_view methodString,
                       beast::string_view target, int version, beast::error_code& ec) override;
  void on_response_impl(int code, beast::string_view reason, int version,
                        beast::error_code& ec) override;
  void on_field_impl(http::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                                 beast::error_code& ec) override;
  void on_finish_impl(beast::error_code& ec) override;

  Request& m_req;
  std::string& m_target;
  unsigned m_version = 11;
  std::size_t m_fields = 0;  // of this request, at the front of m_req.headers
  bool m_transferEncoding = false;
};

// Splits a request target into its decoded path and raw query, and gives the authority of an
// absolute target ("http://host:port/path"); false when malformed.
bool ParseTarget(std::string_view target, std::string& path, std::string& query,
                 std::optional<std::string_view>& authority);

// The status a request the reader refused gets (431 for a head past its limit, 413 for a
// body past its limit, 400 for anything else malformed), or 0 when `ec` is no refusal of the
// request but the connection's end or failure.
int RefusalStatus(const beast::error_code& ec);

}  // namespace kv::server
