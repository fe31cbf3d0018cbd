#include "server/request_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::server {
namespace {

struct Read {
  beast::error_code ec;
  bool done = false;
  std::size_t used = 0;  // bytes of the input the reader took
};

// Feeds `bytes` to a reader the way a connection does: as much as it takes, in pieces of
// `piece` bytes (0: all at once), until it is done or fails.
Read feed(RequestReader& reader, std::string_view bytes, std::size_t piece = 0) {
  std::string held;
  Read out;
  std::size_t given = 0;
  while (given < bytes.size() || !held.empty()) {
    std::size_t take = piece == 0 ? bytes.size() - given : std::min(piece, bytes.size() - given);
    held.append(bytes.substr(given, take));
    given += take;
    beast::error_code ec;
    std::size_t used = reader.put(net::buffer(held), ec);
    held.erase(0, used);
    out.used += used;
    if (ec && ec != http::error::need_more) {
      out.ec = ec;
      return out;
    }
    if (reader.is_done()) {
      out.done = true;
      return out;
    }
    if (given == bytes.size() && (ec == http::error::need_more || used == 0)) break;
  }
  return out;
}

TEST(RequestReaderTest, ReadsTheHeadIntoTheRequestInAnyPieces) {
  const std::string head =
      "GET /list.json?part=summary HTTP/1.1\r\nHost: localhost:9999\r\n"
      "Accept-Encoding: gzip\r\nCookie: a=1\r\n\r\n";
  for (std::size_t piece : {0, 1, 7}) {
    SCOPED_TRACE(piece);
    Request req;
    std::string target;
    RequestReader reader(req, target);
    Read r = feed(reader, head, piece);
    ASSERT_TRUE(r.done) << r.ec.message();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(target, "/list.json?part=summary");
    EXPECT_EQ(reader.Version(), 11u);
    EXPECT_TRUE(reader.keep_alive());
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(req.headers,
              (Fields{{"Host", "localhost:9999"}, {"Accept-Encoding", "gzip"}, {"Cookie", "a=1"}}));
  }
}

TEST(RequestReaderTest, AReusedRequestHoldsOnlyTheNextRequestsFields) {
  Request req;
  std::string target;
  {
    RequestReader first(req, target);
    ASSERT_TRUE(feed(first, "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n").done);
  }
  RequestReader second(req, target);
  ASSERT_TRUE(feed(second, "HEAD /health HTTP/1.0\r\nX: y\r\n\r\n").done);
  EXPECT_EQ(req.method, "HEAD");
  EXPECT_EQ(target, "/health");
  EXPECT_EQ(second.Version(), 10u);
  EXPECT_FALSE(second.keep_alive());
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"X", "y"}));
}

TEST(RequestReaderTest, BodiesAreReadAndDroppedSoTheNextRequestStartsAfterThem) {
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunked in capitals", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
  };
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    std::string target;
    RequestReader reader(req, target);
    Read r = feed(reader, c.request + next);
    ASSERT_TRUE(r.done) << r.ec.message();
    EXPECT_EQ(r.used, c.request.size());
  }
}

TEST(RequestReaderTest, OnlyTheSingleCodingChunkedIsTakenAsATransferEncoding) {
  // Read as "no body", each of these would have its body served as a second request.
  const char* refused[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const char* field : refused) {
    SCOPED_TRACE(field);
    Request req;
    std::string target;
    RequestReader reader(req, target);
    Read r = feed(reader, std::string("POST / HTTP/1.1\r\n") + field +
                              "\r\n5\r\nGET /smuggled HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.ec, http::error::bad_transfer_encoding);
    EXPECT_EQ(RefusalStatus(r.ec), 400);
  }
}

TEST(RequestReaderTest, LimitsAndMalformedHeadsMapToTheirStatuses) {
  struct Case {
    const char* name;
    std::string request;
    std::size_t headerLimit;
    int want;
  };
  const Case cases[] = {
      {"head past the limit", "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 64,
       431},
      {"field past 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 1 << 20,
       431},
      {"body past the limit", "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 1 << 20, 413},
      {"not HTTP", "HELLO\r\n\r\n", 1 << 20, 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 1 << 20,
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    std::string target;
    RequestReader reader(req, target);
    reader.header_limit(static_cast<std::uint32_t>(c.headerLimit));
    reader.body_limit(1 << 20);
    Read r = feed(reader, c.request);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(RefusalStatus(r.ec), c.want) << r.ec.message();
  }
  // The connection's own end and failures are no request to answer.
  EXPECT_EQ(RefusalStatus(http::error::end_of_stream), 0);
  EXPECT_EQ(RefusalStatus(net::error::connection_reset), 0);
}

TEST(ParseTargetTest, SplitsPathQueryAndAuthority) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string path, query;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"/", true, "/", "", std::nullopt},
      {"/a%20b/list.json?x=1&y=%41", true, "/a b/list.json", "x=1&y=%41", std::nullopt},
      {"/p?q#frag", true, "/p", "q", std::nullopt},
      {"http://example.com:80/x?y", true, "/x", "y", "example.com:80"},
      {"HTTPS://Host", true, "/", "", "Host"},
      {"*", false, "", "", std::nullopt},
      {"list.json", false, "", "", std::nullopt},
      {"/bad%zz", false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path = "stale", query = "stale";
    std::optional<std::string_view> authority = "stale";
    ASSERT_EQ(ParseTarget(c.target, path, query, authority), c.ok);
    EXPECT_EQ(authority, c.authority);
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

}  // namespace
}  // namespace kv::server
