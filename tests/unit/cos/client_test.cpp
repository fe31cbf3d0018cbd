/*
 * Runs the COS client against a loopback HTTP server and checks both sides of each exchange: what
 * the client returned or printed, and the request line and headers the server saw. A test queues
 * answers on the server in the order they will be consumed, makes the client call, then reads back
 * the recorded requests. The server works on its own thread, so its answer queue and request log
 * are shared under a mutex and its byte counter is atomic. Signatures are checked by taking the
 * start and end times out of the sent header and signing the same input again. The last tests need
 * no server, because the address itself is unusable and the client must report that as an error.
 */
#include "cos/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos/signer.hpp"

namespace kv::cos {
namespace {

// A tiny HTTP/1.1 server on a loopback port that answers each request with the next queued
// answer (one request per connection) and records what it was asked.
class FakeCos {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Answer {
    int status = 200;
    std::string body;
    // Whole header lines such as "x-cos-request-id: rid-9", without the line ending, which
    // handle() adds.
    std::vector<std::string> headers;
  };

  // Once listen() succeeds the kernel queues incoming connections, so a test may connect before
  // the thread reaches its first poll. A setup failure aborts the whole run, since no test using
  // the server could mean anything.
  FakeCos() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, so several servers can live at once; getsockname()
    // below reads back which one it chose.
    addr.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen, 16) != 0) {
      std::perror("fake cos");
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, when the socket is listening and all members are constructed, because serve()
    // uses them at once.
    m_thread = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for the thread, and only then is the
  // socket closed, so serve() never polls a closed or reused descriptor.
  ~FakeCos() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }

  int port() const { return m_port; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", m_port); }

  // Answers are used first in, first out, one per request, so a test must queue them in the order
  // the client will ask.
  void answer(int status, std::string body, std::vector<std::string> headers = {}) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back({status, std::move(body), std::move(headers)});
  }
  // Returns a copy taken under the lock, so a test can index it freely, even with the inserting
  // operator[] of the header map, while the server thread runs.
  std::vector<Request> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }
  // Bytes of answers the client took from the socket so far, heads included.
  std::size_t sent() const { return m_sent; }

 private:
  // Connections are handled one after another on this thread, which keeps the order of requests
  // and answers fixed.
  void serve() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle server takes to notice m_stop; a blocking accept
      // would hang the destructor's join.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // Reads one request head, records it, then sends the next answer. A request body is not waited
  // for, which suffices for the GET and HEAD requests used here.
  void handle(int fd) {
    std::string data;
    char buf[4096];
    // A head may arrive in several pieces, so bytes are gathered until the blank line that ends
    // it. If the peer closes first, nothing is recorded and no answer is used up.
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    size_t lineEnd = data.find("\r\n");
    std::string line = data.substr(0, lineEnd);
    // For "GET /?max-keys=1000 HTTP/1.1" the spaces are at 3 and 19, so the method is the first 3
    // characters and the target the 15 characters from index 4. The target stays percent-encoded,
    // which lets tests check the exact escaping.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    for (;;) {
      size_t end = data.find("\r\n", pos);
      // An empty line, where the next line break sits right at pos, marks the end of the headers.
      if (end == pos || end == std::string::npos) break;
      std::string h = data.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      // Header names are case-insensitive in HTTP; lower-casing them gives tests one spelling to
      // look up. The cast to unsigned char is needed because std::tolower is undefined for
      // negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      // A repeated header overwrites the earlier one, so the last value is kept.
      req.headers[name] = h.substr(v);
      pos = end + 2;
    }
    Answer a;
    {
      std::lock_guard lock(m_mutex);
      // Recorded before any answer byte goes out, so a client call that has received its answer is
      // sure to find its request in the log.
      m_requests.push_back(req);
      // An unexpected extra request gets a 500 with a recognisable code instead of hanging, so the
      // test fails with a readable message.
      if (m_answers.empty()) {
        a = {500, "<Error><Code>NoAnswerQueued</Code></Error>", {}};
      } else {
        a = m_answers.front();
        m_answers.pop_front();
      }
    }
    std::string resp =
        fmt::format("HTTP/1.1 {} Status\r\nContent-Type: application/xml\r\n", a.status);
    for (const auto& h : a.headers) resp += h + "\r\n";
    // A HEAD response must not carry a body, so the queued body is dropped and the length is given
    // as 0.
    bool head = req.method == "HEAD";
    resp +=
        fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", head ? 0 : a.body.size());
    if (!head) resp += a.body;
    std::string_view rest(resp);
    // send() may take only part of the data, so the view is advanced by what was accepted. Slices
    // of at most 64 KiB let m_sent grow while the client is still reading.
    while (!rest.empty()) {
      ssize_t n =
          ::send(fd, rest.data(), std::min<size_t>(rest.size(), size_t{64} * 1024), MSG_NOSIGNAL);
      // A client that hangs up early ends the transfer here. MSG_NOSIGNAL turns the broken
      // connection into an error return; otherwise SIGPIPE would kill the test process.
      if (n <= 0) return;
      m_sent += static_cast<size_t>(n);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<std::size_t> m_sent{0};
  std::thread m_thread;
  std::mutex m_mutex;
  std::deque<Answer> m_answers;
  std::vector<Request> m_requests;
};

// One listing entry. The text is pasted into the XML as it stands, so a key with special
// characters must be given already escaped, and a time may be deliberately malformed.
struct Obj {
  std::string key;
  std::int64_t size;
  std::string time;
};

// Builds one page of a bucket listing. truncated and next are independent, so a test can also
// build the inconsistent page that claims more results but names no marker.
std::string page(const std::vector<Obj>& objs, bool truncated, const std::string& next = "") {
  std::string body = "<?xml version='1.0' encoding='utf-8' ?>\n<ListBucketResult>\n";
  body += "\t<Name>examplebucket-1250000000</Name>\n\t<MaxKeys>1000</MaxKeys>\n";
  body += fmt::format("\t<IsTruncated>{}</IsTruncated>\n", truncated ? "true" : "false");
  if (!next.empty()) body += "\t<NextMarker>" + next + "</NextMarker>\n";
  for (const auto& o : objs) {
    body += fmt::format(
        "\t<Contents>\n\t\t<Key>{}</Key>\n\t\t<LastModified>{}</LastModified>\n"
        "\t\t<ETag>&quot;x&quot;</ETag>\n\t\t<Size>{}</Size>\n\t</Contents>\n",
        o.key, o.time, o.size);
  }
  body += "</ListBucketResult>\n";
  return body;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server, port,
// empty queue and configuration.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loopback server must be reached directly.
    for (const char* v :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    m_cfg.SecretId = "AKIDexampleSecretId0123456789";
    m_cfg.SecretKey = "exampleSecretKey+/=0123456789abc";
    m_cfg.Bucket = "examplebucket-1250000000";
    m_cfg.Region = "ap-guangzhou";
    m_cfg.Prefix = "photo/";
    // Sends the client to the loopback server instead of an address made from the bucket and
    // region.
    m_cfg.BucketURL = m_cos.origin();
  }

  // Creates the client on each call, so changes a test makes to m_cfg beforehand take effect.
  // Captured stdout is handed back through out when the caller wants it.
  Result<FileInfoList> list(std::string* out = nullptr, const ListProgress& progress = {}) {
    Client client = CreateClient(m_cfg);
    ::testing::internal::CaptureStdout();
    auto files = ListAllObjects(client, m_cfg, progress);
    // Pushes text still held in the stdio buffer into the capture before it is read.
    std::fflush(stdout);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return files;
  }

  FakeCos m_cos;
  config::Config m_cfg;
};

TEST_F(ClientTest, ListAllObjectsPagesSkipsFoldersAndSorts) {
  // Page one holds two folder entries, whose keys end in a slash, and one real file.
  m_cos.answer(200, page({{"photo/", 0, "2024-01-01T00:00:00.000Z"},
                          {"photo/2024/my pic (1).JPG", 100, "2024-03-01T00:00:00.000Z"},
                          {"photo/a/", 0, "2024-01-01T00:00:00.000Z"}},
                         true, "photo/a/"));
  // "bad time" cannot be parsed as a date; the entry must still be listed.
  m_cos.answer(
      200, page({{"photo/a", 7, "2024-05-01T00:00:00.000Z"}, {"photo/b.heic", 8, "bad time"}}, true,
                "photo/b.heic"));
  // The key is XML-escaped here and must come back as photo/c&d.png.
  m_cos.answer(200, page({{"photo/c&amp;d.png", 9, "2023-01-01T00:00:00Z"}}, false));
  std::vector<std::pair<int, size_t>> progress;
  std::string out;
  auto files = list(&out, [&](int pages, size_t n) { progress.emplace_back(pages, n); });
  ASSERT_TRUE(files.ok()) << files.error().message;

  const std::string base = m_cos.origin() + "/";
  EXPECT_EQ(out, "使用基础 URL: " + base + "\n扫描前缀: photo/\n");
  ASSERT_EQ(files->size(), 4u);
  const auto& f = *files;
  // Newest first: May 2024, March 2024, January 2023, then the unparsable time. Plain descending
  // text order would put "bad time" first, since 'b' sorts after '2', so this also shows that
  // times are not compared as mere strings.
  EXPECT_EQ(f[0].Key, "photo/a");
  EXPECT_EQ(f[0].Name, "a");
  EXPECT_EQ(f[0].Type, "application/octet-stream");
  EXPECT_EQ(f[0].URL, base + "photo/a");
  EXPECT_EQ(f[0].Size, 7);
  EXPECT_EQ(f[1].Key, "photo/2024/my pic (1).JPG");
  EXPECT_EQ(f[1].Name, "my pic (1).JPG");
  EXPECT_EQ(f[1].Type, "image/jpeg");
  // In public URLs a space becomes '+' and parentheses are escaped, while the slashes between path
  // segments stay.
  EXPECT_EQ(f[1].URL, base + "photo/2024/my+pic+%281%29.JPG");
  EXPECT_EQ(f[1].LastModified, "2024-03-01T00:00:00.000Z");
  EXPECT_EQ(f[2].Key, "photo/c&d.png");
  EXPECT_EQ(f[2].URL, base + "photo/c%26d.png");
  EXPECT_EQ(f[3].Key, "photo/b.heic");
  EXPECT_EQ(f[3].Type, "image/heic");
  EXPECT_EQ(f[3].LastModified, "bad time");

  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/?prefix=photo%2F&max-keys=1000");
  // Each later request carries the previous page's NextMarker, escaped, even when that marker is a
  // folder entry missing from the result.
  EXPECT_EQ(reqs[1].target, "/?prefix=photo%2F&marker=photo%2Fa%2F&max-keys=1000");
  EXPECT_EQ(reqs[2].target, "/?prefix=photo%2F&marker=photo%2Fb.heic&max-keys=1000");
  // The second number is the running total of files kept, folders excluded: 1 after page one, 1 +
  // 2 = 3 after page two, 3 + 1 = 4 after page three.
  EXPECT_EQ(progress, (std::vector<std::pair<int, size_t>>{{1, 1}, {2, 3}, {3, 4}}));
}

TEST_F(ClientTest, RequestsAreSigned) {
  m_cos.answer(200, page({}, false));
  // The clock is read before and after the call, so the signing time can be bounded without
  // knowing the exact second.
  std::int64_t before = std::time(nullptr);
  ASSERT_TRUE(list().ok());
  std::int64_t after = std::time(nullptr);
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string host = fmt::format("127.0.0.1:{}", m_cos.port());
  EXPECT_EQ(reqs[0].headers["host"], host);
  std::string auth = reqs[0].headers["authorization"];
  // q-sign-time=<start>;<end>
  auto t = auth.find("q-sign-time=");
  ASSERT_NE(t, std::string::npos) << auth;
  long long start = 0, end = 0;
  ASSERT_EQ(std::sscanf(auth.c_str() + t, "q-sign-time=%lld;%lld", &start, &end), 2) << auth;
  // The validity window opens 60 seconds before the request and lasts 3660 seconds, so it closes
  // one hour after signing.
  EXPECT_GE(start, before - 60);
  EXPECT_LE(start, after - 60);
  EXPECT_EQ(end - start, 3660);

  SignInput in{"GET",
               "/",
               {{"prefix", "photo/"}, {"max-keys", "1000"}},
               {{"host", host}},
               m_cfg.SecretId,
               m_cfg.SecretKey,
               start,
               end};
  // Signing is repeatable for equal input, so the sent header must match a signature computed here
  // with the times it carried.
  EXPECT_EQ(auth, SignRequest(in).authorization);
  // Parameter names are listed in sorted order, max-keys before prefix, although the query string
  // sends prefix first.
  EXPECT_NE(auth.find("&q-header-list=host&q-url-param-list=max-keys;prefix&"), std::string::npos)
      << auth;
}

TEST_F(ClientTest, PrefixEscapingAndEmptyPrefix) {
  m_cfg.Prefix = "a+b 照片/";
  m_cos.answer(200, page({}, false));
  ASSERT_TRUE(list().ok());
  m_cfg.Prefix = "";
  m_cos.answer(200, page({}, false));
  std::string out;
  ASSERT_TRUE(list(&out).ok());
  EXPECT_EQ(out, "使用基础 URL: " + m_cos.origin() + "/\n扫描前缀: \n");
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // In the query a literal plus becomes %2B and a space %20, not '+'; the two Chinese characters
  // go out as their six UTF-8 bytes.
  EXPECT_EQ(reqs[0].target, "/?prefix=a%2Bb%20%E7%85%A7%E7%89%87%2F&max-keys=1000");
  // An empty prefix leaves the parameter out altogether, and the signed parameter list must leave
  // it out too.
  EXPECT_EQ(reqs[1].target, "/?max-keys=1000");
  EXPECT_NE(reqs[1].headers["authorization"].find("&q-url-param-list=max-keys&"),
            std::string::npos);
}

TEST_F(ClientTest, EmptyBucketGivesEmptyList) {
  m_cos.answer(200, page({}, false));
  auto files = list();
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

TEST_F(ClientTest, CustomDomainOnlyChangesURLs) {
  m_cfg.CustomDomain = "cdn.example.com/";
  m_cos.answer(200, page({{"photo/x.png", 1, "2024-01-01T00:00:00Z"}}, false));
  std::string out;
  auto files = list(&out);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ(out, "使用基础 URL: https://cdn.example.com/\n扫描前缀: photo/\n");
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].URL, "https://cdn.example.com/photo/x.png");
  // The listing request still reaches the loopback server; the custom domain shows only in the
  // printed base and the file URLs.
  EXPECT_EQ(m_cos.requests().size(), 1u);
}

TEST_F(ClientTest, TruncatedWithoutNextMarkerContinuesAfterLastKey) {
  // With no NextMarker, paging resumes after the last key of the page. That key is the folder
  // photo/sub/, so the marker must come from the raw entries, before folders are filtered out.
  m_cos.answer(200, page({{"photo/a.jpg", 1, "2024-01-01T00:00:00Z"},
                          {"photo/sub/", 0, "2024-01-01T00:00:00Z"}},
                         true));
  m_cos.answer(200, page({{"photo/z.jpg", 1, "2024-01-02T00:00:00Z"}}, false));
  auto files = list();
  ASSERT_TRUE(files.ok()) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/?prefix=photo%2F&marker=photo%2Fsub%2F&max-keys=1000");
}

TEST_F(ClientTest, TruncatedEmptyPageWithoutMarkerIsAnError) {
  m_cos.answer(200, page({{"photo/a.jpg", 1, "2024-01-01T00:00:00Z"}}, true, "photo/a.jpg"));
  // Claims more results but gives neither a key nor a marker to continue from. The call fails as a
  // whole, and the file from page one is not returned as a partial list.
  m_cos.answer(200, page({}, true));
  auto files = list();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            "获取 COS 对象列表失败: 第 2 页标记为未完结，但既没有对象也没有下一页标记");
  EXPECT_EQ(m_cos.requests().size(), 2u);
}

TEST_F(ClientTest, NonAdvancingMarkerIsAnError) {
  m_cos.answer(200, page({{"photo/b.jpg", 1, "2024-01-01T00:00:00Z"}}, true, "photo/b.jpg"));
  // Page two returns the very marker it was asked with. Following it would request the same page
  // forever, so the listing stops after two requests.
  m_cos.answer(200, page({{"photo/b.jpg", 1, "2024-01-01T00:00:00Z"}}, true, "photo/b.jpg"));
  auto files = list();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            "获取 COS 对象列表失败: 第 2 页的下一页标记 'photo/b.jpg' 没有前进，列表无法继续");
  EXPECT_EQ(m_cos.requests().size(), 2u);
}

TEST_F(ClientTest, BackwardMarkerIsAnError) {
  // An empty page is acceptable as long as its marker moves on; the failure comes from page two,
  // whose photo/a sorts before photo/m.
  m_cos.answer(200, page({}, true, "photo/m"));
  m_cos.answer(200, page({}, true, "photo/a"));
  auto files = list();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            "获取 COS 对象列表失败: 第 2 页的下一页标记 'photo/a' 没有前进，列表无法继续");
}

TEST_F(ClientTest, ServiceErrorOnALaterPage) {
  // The first page succeeds, so the error must name the second request, marker included.
  m_cos.answer(200, page({{"photo/a.jpg", 1, "2024-01-01T00:00:00Z"}}, true, "photo/a.jpg"));
  m_cos.answer(403,
               "<?xml version='1.0' encoding='utf-8' ?>\n<Error>\n\t<Code>AccessDenied</Code>\n"
               "\t<Message>Access Denied.</Message>\n\t<Resource>x</Resource>\n"
               "\t<RequestId>req-1</RequestId>\n\t<TraceId>trace-1</TraceId>\n</Error>\n");
  auto files = list();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message,
            "获取 COS 对象列表失败: GET " + m_cos.origin() +
                "/?prefix=photo%2F&marker=photo%2Fa.jpg&max-keys=1000: 403 AccessDenied(Message: "
                "Access Denied., RequestId: req-1, TraceId: trace-1)");
}

TEST_F(ClientTest, ErrorWithoutBodyUsesStatusAndRequestId) {
  m_cos.answer(404, "", {"x-cos-request-id: rid-9"});
  auto files = list();
  ASSERT_FALSE(files.ok());
  // "Not Found" is the client's own wording for 404, as the server sends the reason phrase
  // "Status" for every code. With no XML body, the request id is taken from the response header.
  EXPECT_EQ(files.error().message, "获取 COS 对象列表失败: GET " + m_cos.origin() +
                                       "/?prefix=photo%2F&max-keys=1000: 404 Not Found "
                                       "(RequestId: rid-9)");
}

TEST_F(ClientTest, UnparsableListingIsAnError) {
  m_cos.answer(200, "this is not xml");
  auto files = list();
  ASSERT_FALSE(files.ok());
  // rfind(text, 0) == 0 is a starts-with test; the parser's own wording after the prefix is left
  // open.
  EXPECT_EQ(files.error().message.rfind("获取 COS 对象列表失败: 无法解析列表响应 XML: ", 0), 0u)
      << files.error().message;
}

TEST_F(ClientTest, UnreachableServer) {
  int port;
  {
    // Borrows a port from a server that is gone by the end of the block, so nothing listens there
    // when the client connects. The fixture's own server is still open and therefore holds a
    // different port.
    FakeCos closed;
    port = closed.port();
  }
  m_cfg.BucketURL = fmt::format("http://127.0.0.1:{}", port);
  auto files = list();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message.rfind(fmt::format("获取 COS 对象列表失败: GET "
                                                    "http://127.0.0.1:{}/?prefix=photo%2F&max-"
                                                    "keys=1000: ",
                                                    port),
                                        0),
            0u)
      << files.error().message;
}

TEST_F(ClientTest, BucketURLWithPath) {
  m_cfg.BucketURL = m_cos.origin() + "/my%20bucket/";
  m_cos.answer(200, page({{"k.png", 1, "2024-01-01T00:00:00Z"}}, false));
  std::string out;
  auto files = list(&out);
  ASSERT_TRUE(files.ok()) << files.error().message;
  EXPECT_EQ((*files)[0].URL, m_cos.origin() + "/my%20bucket/k.png");
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The escape already in the base path is sent as it is; escaping it again would give %2520.
  EXPECT_EQ(reqs[0].target, "/my%20bucket/?prefix=photo%2F&max-keys=1000");
  // The signature covers the decoded path.
  std::string auth = reqs[0].headers["authorization"];
  long long start = 0, end = 0;
  ASSERT_EQ(
      std::sscanf(auth.c_str() + auth.find("q-sign-time="), "q-sign-time=%lld;%lld", &start, &end),
      2);
  SignInput in{"GET",
               "/my bucket/",
               {{"prefix", "photo/"}, {"max-keys", "1000"}},
               {{"host", fmt::format("127.0.0.1:{}", m_cos.port())}},
               m_cfg.SecretId,
               m_cfg.SecretKey,
               start,
               end};
  EXPECT_EQ(auth, SignRequest(in).authorization);
}

// --- Ranged object reads ------------------------------------------------------------------

class RangeTest : public ClientTest {
 protected:
  // Makes a one-off client from the current m_cfg, so a test can change the address first. The
  // bytes read are left in out, and the status and any refusal text come back in the result.
  Result<RangeRead> get(std::string_view key, std::uint64_t offset, std::size_t length,
                        std::string& out) {
    Client client = CreateClient(m_cfg);
    return client.GetObjectRange(key, offset, length, out);
  }
};

// The range goes out as a signed header on the object's path, for the key's decoded bytes.
TEST_F(RangeTest, SignedRangeOnTheObjectPath) {
  m_cfg.BucketURL = m_cos.origin() + "/my%20bucket/";
  m_cos.answer(206, "0123456789", {"Content-Range: bytes 0-9/10"});
  // Old content shows that the read replaces the string instead of appending to it.
  std::string out = "stale";
  auto read = get("photo/2024/my pic+1.jpg", 0, 65536, out);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->status, 206);
  EXPECT_EQ(read->error, "");
  EXPECT_EQ(out, "0123456789");

  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/my%20bucket/photo/2024/my%20pic%2B1.jpg");
  // HTTP ranges include both ends, so offset 0 and length 65536 end at 0 + 65536 - 1 = 65535.
  EXPECT_EQ(reqs[0].headers["range"], "bytes=0-65535");
  // Nothing asks for a re-encoded body: the bytes are the file's own.
  EXPECT_EQ(reqs[0].headers.count("accept-encoding"), 0u);
  const std::string auth = reqs[0].headers["authorization"];
  // The range header is part of what is signed, so a request whose range was changed afterwards
  // would no longer match its signature.
  EXPECT_NE(auth.find("&q-header-list=host;range&q-url-param-list=&"), std::string::npos) << auth;
  long long start = 0, end = 0;
  ASSERT_EQ(
      std::sscanf(auth.c_str() + auth.find("q-sign-time="), "q-sign-time=%lld;%lld", &start, &end),
      2);
  SignInput in{"GET",
               "/my bucket/photo/2024/my pic+1.jpg",
               {},
               {{"host", fmt::format("127.0.0.1:{}", m_cos.port())}, {"range", "bytes=0-65535"}},
               m_cfg.SecretId,
               m_cfg.SecretKey,
               start,
               end};
  EXPECT_EQ(auth, SignRequest(in).authorization);
}

// Whatever the server does with the range, out must hold at most length bytes starting at offset.
// A 206 body already starts at the offset and is only cut to length; a 200 body is the whole file,
// so "abcdefghij" with offset 2 and length 3 gives "cde".
TEST_F(RangeTest, AnswersAndWhatTheyLeave) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::uint64_t offset;
    std::size_t length;
    std::string want;
  };
  const Row rows[] = {
      {"the range", 206, "cde", 2, 3, "cde"},
      {"the file ends inside the range", 206, "ij", 8, 100, "ij"},
      {"more than asked for", 206, "cdefgh", 2, 3, "cde"},
      {"range ignored: only the asked bytes", 200, "abcdefghij", 2, 3, "cde"},
      {"range ignored, file ends inside it", 200, "abcdefghij", 8, 100, "ij"},
      {"range ignored, file ends before it", 200, "abcdefghij", 20, 5, ""},
      {"past the end", 416, "", 20, 5, ""},
  };
  // A 416 counts as a successful read of nothing, like an offset beyond the end of a 200 body, so
  // a reader running past the end sees no error.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    m_cos.answer(r.status, r.body);
    std::string out = "stale";
    auto read = get("photo/a.jpg", r.offset, r.length, out);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->status, r.status);
    EXPECT_EQ(read->error, "");
    EXPECT_EQ(out, r.want);
  }
}

// A server that ignores the range and sends a large file: the transfer ends once the asked
// bytes are in, instead of downloading the whole file.
TEST_F(RangeTest, IgnoredRangeStopsTheTransfer) {
  const std::string big(64u << 20, 'x');
  m_cos.answer(200, big);
  std::string out;
  auto read = get("photo/big.jpg", 0, 65536, out);
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(out, big.substr(0, 65536));
  // The server counts what the kernel accepted, including bytes in socket buffers the client never
  // read, so the limit is loose: 16 MiB of the 64 MiB body, against 64 KiB asked for.
  EXPECT_LT(m_cos.sent(), big.size() / 4);
}

// An HTTP refusal still gives an ok() result: the caller gets the status and a description in
// error. Only a missing response makes the Result itself fail, as NoAnswerIsAnError checks.
TEST_F(RangeTest, RefusalsAreAnswersWithTheirText) {
  m_cos.answer(403,
               "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message>"
               "<RequestId>r</RequestId><TraceId>t</TraceId></Error>");
  m_cos.answer(404, "", {"x-cos-request-id: rid-4"});
  m_cos.answer(503, "");
  std::string out;
  auto denied = get("photo/a.jpg", 0, 10, out);
  ASSERT_TRUE(denied.ok()) << denied.error().message;
  EXPECT_EQ(denied->status, 403);
  EXPECT_EQ(denied->error, "GET " + m_cos.origin() +
                               "/photo/a.jpg: 403 AccessDenied(Message: Access Denied., "
                               "RequestId: r, TraceId: t)");
  EXPECT_EQ(out, "");
  auto gone = get("photo/a.jpg", 0, 10, out);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->error,
            "GET " + m_cos.origin() + "/photo/a.jpg: 404 Not Found (RequestId: rid-4)");
  auto busy = get("photo/a.jpg", 0, 10, out);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->status, 503);
  // With neither an error body nor a request id header, the text ends after the status, without
  // parentheses.
  EXPECT_EQ(busy->error, "GET " + m_cos.origin() + "/photo/a.jpg: 503 Service Unavailable");
}

TEST_F(RangeTest, NoAnswerIsAnError) {
  int port;
  {
    FakeCos closed;
    port = closed.port();
  }
  m_cfg.BucketURL = fmt::format("http://127.0.0.1:{}", port);
  std::string out;
  auto read = get("photo/a.jpg", 0, 10, out);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(
      read.error().message.rfind(fmt::format("GET http://127.0.0.1:{}/photo/a.jpg: ", port), 0), 0u)
      << read.error().message;
}

// --- CheckConnection and TestConnectionMode ---------------------------------------------

TEST_F(ClientTest, CheckConnectionSuccess) {
  m_cos.answer(200, "");
  Client client = CreateClient(m_cfg);
  ConnectionStatus st = CheckConnection(client, m_cfg);
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.ErrorMessage, "");
  // Zero is allowed, since a loopback answer may take no measurable time.
  EXPECT_GE(st.ResponseTime, 0);
  EXPECT_EQ(st.Bucket, "examplebucket-1250000000");
  EXPECT_EQ(st.Region, "ap-guangzhou");
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].target, "/");
  // A HEAD without query parameters signs only the host, and the parameter list is present but
  // empty.
  EXPECT_NE(reqs[0].headers["authorization"].find("&q-header-list=host&q-url-param-list=&"),
            std::string::npos);
}

TEST_F(ClientTest, CheckConnectionFailure) {
  m_cos.answer(404, "", {"x-cos-request-id: rid-1"});
  Client client = CreateClient(m_cfg);
  ConnectionStatus st = CheckConnection(client, m_cfg);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ErrorMessage,
            "COS连接失败: HEAD " + m_cos.origin() + "/: 404 Not Found (RequestId: rid-1)");
  // The bucket is filled in even when the connection fails, so the status can still be shown with
  // its target.
  EXPECT_EQ(st.Bucket, "examplebucket-1250000000");
}

// Two steps in a fixed order: a HEAD to see whether the bucket answers, then a one-key listing to
// see whether it can be read. The truncated page is not followed, hence exactly two requests.
TEST_F(ClientTest, TestConnectionModeSuccess) {
  m_cos.answer(200, "");
  m_cos.answer(200, page({{"photo/a.jpg", 1, "2024-01-01T00:00:00Z"}}, true, "photo/a.jpg"));
  Status st = TestConnectionMode(m_cfg);
  EXPECT_TRUE(st.ok()) << st.error().message;
  auto reqs = m_cos.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/?prefix=photo%2F&max-keys=1");
}

TEST_F(ClientTest, TestConnectionModeHeadRefused) {
  m_cos.answer(403, "");
  Status st = TestConnectionMode(m_cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "COS连接测试失败: COS连接失败: HEAD " + m_cos.origin() + "/: 403 Forbidden");
  EXPECT_EQ(m_cos.requests().size(), 1u);
}

TEST_F(ClientTest, TestConnectionModeListingRefused) {
  m_cos.answer(200, "");
  m_cos.answer(403,
               "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message>"
               "<RequestId>r</RequestId><TraceId>t</TraceId></Error>");
  Status st = TestConnectionMode(m_cfg);
  ASSERT_FALSE(st.ok());
  // A failure in the second step has its own prefix, which tells a bucket that answers but cannot
  // be listed from one that cannot be reached.
  EXPECT_EQ(st.error().message, "COS读取权限验证失败: GET " + m_cos.origin() +
                                    "/?prefix=photo%2F&max-keys=1: 403 AccessDenied(Message: "
                                    "Access Denied., RequestId: r, TraceId: t)");
}

// --- Unusable addresses: errors, never a crash -------------------------------------------

TEST(ClientAddressTest, InvalidBucketOrRegion) {
  config::Config cfg;
  cfg.SecretId = "AKIDx";
  cfg.SecretKey = "k";
  cfg.Bucket = "bad_bucket";
  cfg.Region = "ap-beijing";
  cfg.Prefix = "photo/";
  const std::string cause = "存储桶 'bad_bucket' 与地域 'ap-beijing' 无法组成有效的 COS 访问地址";

  // Creating the client does not fail; the bad address is kept until use, and each operation
  // reports the same cause behind its own prefix.
  Client client = CreateClient(cfg);
  ConnectionStatus st = CheckConnection(client, cfg);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.ErrorMessage, "COS连接失败: " + cause);

  ::testing::internal::CaptureStdout();
  auto files = ListAllObjects(client, cfg);
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message, "获取 COS 对象列表失败: " + cause);

  Status test = TestConnectionMode(cfg);
  ASSERT_FALSE(test.ok());
  EXPECT_EQ(test.error().message, "COS连接测试失败: COS连接失败: " + cause);

  cfg.Bucket = "b-1";
  // A region ending in a hyphen is refused as well, though all its characters also occur in the
  // valid form.
  cfg.Region = "ap-beijing-";
  Client trailing = CreateClient(cfg);
  EXPECT_EQ(CheckConnection(trailing, cfg).ErrorMessage,
            "COS连接失败: 存储桶 'b-1' 与地域 'ap-beijing-' 无法组成有效的 COS 访问地址");
}

TEST(ClientAddressTest, InvalidBucketURL) {
  // In turn: a scheme other than http(s), user information, no host, a query string, a space in
  // the host, and no scheme.
  for (const char* url : {"ftp://host", "http://user@host/", "http://", "http://host?x=1",
                          "http://ho st/", "localhost:9000"}) {
    SCOPED_TRACE(url);
    config::Config cfg;
    // Bucket and region are set too, yet the error names bucket_url: a given URL is used instead
    // of them and there is no fallback.
    cfg.Bucket = "b-1";
    cfg.Region = "ap-beijing";
    cfg.BucketURL = url;
    Client client = CreateClient(cfg);
    ConnectionStatus st = CheckConnection(client, cfg);
    EXPECT_FALSE(st.Connected);
    EXPECT_EQ(st.ErrorMessage,
              fmt::format("COS连接失败: bucket_url '{}' 不是有效的 http(s) 地址", url));
  }
}

// Moving must carry the stored address error along, so the new owner reports a failed connection
// just as the first would have; the moved-from client is not used again.
TEST(ClientAddressTest, ClientsMove) {
  config::Config cfg;
  cfg.Bucket = "bad bucket";
  cfg.Region = "ap-beijing";
  Client a = CreateClient(cfg);
  Client b = std::move(a);
  EXPECT_FALSE(CheckConnection(b, cfg).Connected);
}

}  // namespace
}  // namespace kv::cos
