#include "platform/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace kv::platform {
namespace {

using std::chrono::seconds;

// A listening TCP socket on a free loopback port; closed on destruction.
class Listener {
 public:
  explicit Listener(int family) {
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      close();
      return;
    }
    m_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  int port() const { return m_port; }
  void close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
};

TEST(CanConnect, ConnectsToAListeningPort) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(CanConnect("127.0.0.1", l.port(), seconds(5)));
  // localhost may resolve to ::1 first, where nothing listens: the next address must be tried.
  EXPECT_TRUE(CanConnect("localhost", l.port(), seconds(5)));
}

TEST(CanConnect, ConnectsOverIPv6WhenAvailable) {
  Listener l(AF_INET6);
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_TRUE(CanConnect("::1", l.port(), seconds(5)));
}

TEST(CanConnect, FailsWhenNothingListens) {
  Listener l(AF_INET);
  ASSERT_TRUE(l.ok());
  int port = l.port();
  l.close();
  EXPECT_FALSE(CanConnect("127.0.0.1", port, seconds(5)));
  EXPECT_FALSE(CanConnect("localhost", port, seconds(5)));
}

// Accepts one connection, reads the request head and answers with `reply` (nothing when empty,
// holding the connection open until the listener closes).
std::thread serveOnce(const Listener& l, std::string reply, std::string* request) {
  return std::thread([fd = l.fd(), reply = std::move(reply), request] {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (request != nullptr) *request = got;
    if (!reply.empty()) {
      (void)!::write(c, reply.data(), reply.size());
    } else {
      // Say nothing until the client gives up.
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  });
}

TEST(HttpGetStatus, GivesTheStatusOfTheAnswer) {
  struct Case {
    std::string reply;
    int want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
      {"HTTP/1.0 429 Too Many Requests\r\n\r\n", 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    std::string request;
    auto server = serveOnce(l, c.reply, &request);
    auto status = HttpGetStatus("127.0.0.1", l.port(), "/gallery/health", seconds(5));
    server.join();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(*status, c.want);
    EXPECT_EQ(request.rfind("GET /gallery/health HTTP/1.1\r\n", 0), 0u) << request;
  }
}

TEST(HttpGetStatus, NamesTheHostAsAHostFieldMustAndSendsTheGivenHeaders) {
  struct Case {
    int family;
    const char* host;
    const char* hostField;
  };
  const Case cases[] = {{AF_INET, "127.0.0.1", "127.0.0.1"}, {AF_INET6, "::1", "[::1]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Listener l(c.family);
    if (!l.ok()) GTEST_SKIP() << "no " << c.host << " here";
    std::string request;
    auto server = serveOnce(l, "HTTP/1.1 200 OK\r\n\r\n", &request);
    auto status =
        HttpGetStatus(c.host, l.port(), "/health", seconds(5), {{"Cookie", "kv_share=k"}});
    server.join();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_NE(request.find(std::string("\r\nHost: ") + c.hostField + ":" +
                           std::to_string(l.port()) + "\r\n"),
              std::string::npos)
        << request;
    EXPECT_NE(request.find("\r\nCookie: kv_share=k\r\n"), std::string::npos) << request;
  }
}

TEST(HttpGetStatus, FailsWithoutAnHttpAnswer) {
  {
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    auto server = serveOnce(l, "SSH-2.0-OpenSSH\r\n", nullptr);
    auto status = HttpGetStatus("127.0.0.1", l.port(), "/health", seconds(5));
    server.join();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "malformed HTTP response");
  }
  {
    // A peer that accepts and never answers: the time limit ends the wait.
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    auto server = serveOnce(l, "", nullptr);
    auto status = HttpGetStatus("127.0.0.1", l.port(), "/health", std::chrono::milliseconds(300));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "timeout awaiting response");
    ::shutdown(l.fd(), SHUT_RDWR);
    server.join();
  }
  {
    Listener l(AF_INET);
    ASSERT_TRUE(l.ok());
    int port = l.port();
    l.close();
    EXPECT_FALSE(HttpGetStatus("127.0.0.1", port, "/health", seconds(5)));
  }
}

TEST(ClassifyAddress, LiteralsAndNames) {
  struct Case {
    const char* text;
    AddressKind want;
  };
  const Case cases[] = {
      {"0.0.0.0", AddressKind::kUnspecified},
      {"::", AddressKind::kUnspecified},
      {"0:0:0:0:0:0:0:0", AddressKind::kUnspecified},
      {"::ffff:0.0.0.0", AddressKind::kUnspecified},
      {"127.0.0.1", AddressKind::kLoopback},
      {"127.255.0.9", AddressKind::kLoopback},
      {"::1", AddressKind::kLoopback},
      {"::ffff:127.0.0.1", AddressKind::kLoopback},
      {"192.168.1.5", AddressKind::kOther},
      {"128.0.0.1", AddressKind::kOther},
      {"fe80::1", AddressKind::kOther},
      {"::ffff:10.0.0.1", AddressKind::kOther},
      {"localhost", AddressKind::kName},
      {"nas.local", AddressKind::kName},
      {"", AddressKind::kName},
      {"1.2.3", AddressKind::kName},  // not the dotted-quad form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClassifyAddress(c.text), c.want);
  }
}

TEST(InterfaceAddresses, LoopbackUpAndEachOnceInCanonicalForm) {
  auto addrs = InterfaceAddresses();
  ASSERT_TRUE(addrs.ok()) << addrs.error().message;
  // Every test host has its loopback interface up, network namespace or not.
  EXPECT_NE(std::find(addrs->begin(), addrs->end(), "127.0.0.1"), addrs->end());
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    SCOPED_TRACE((*addrs)[i]);
    EXPECT_EQ(CanonicalIP((*addrs)[i]), (*addrs)[i]);
    for (std::size_t j = i + 1; j < addrs->size(); ++j) EXPECT_NE((*addrs)[i], (*addrs)[j]);
  }
}

TEST(OtherMachinesIPv4, KeepsReachableIPv4OnceWithLinkLocalLast) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{"127.0.0.1", "::1", "127.0.1.1"}, {}},
      {{"127.0.0.1", "192.168.1.5", "::1", "fe80::1", "10.0.0.2"}, {"192.168.1.5", "10.0.0.2"}},
      {{"169.254.3.4", "192.168.1.5", "169.254.3.4", "192.168.1.5", "10.0.0.2"},
       {"192.168.1.5", "10.0.0.2", "169.254.3.4"}},
      {{"::ffff:192.168.1.5", "2001:db8::7"}, {}},  // IPv6 forms are left to their own links
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.empty() ? "" : c.in.front());
    EXPECT_EQ(OtherMachinesIPv4(c.in), c.want);
  }
}

TEST(MachineIPv4Addresses, NoLoopbackAndEachOnce) {
  auto addrs = MachineIPv4Addresses();
  ASSERT_TRUE(addrs.ok()) << addrs.error().message;
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    SCOPED_TRACE((*addrs)[i]);
    EXPECT_EQ(ClassifyAddress((*addrs)[i]), AddressKind::kOther);
    EXPECT_EQ((*addrs)[i].find(':'), std::string::npos);
    for (std::size_t j = i + 1; j < addrs->size(); ++j) EXPECT_NE((*addrs)[i], (*addrs)[j]);
  }
}

// Only a numeric host: a name could make the resolver ask the network.
TEST(ResolveHostAddresses, NumericHost) {
  auto v4 = ResolveHostAddresses("127.0.0.1");
  ASSERT_TRUE(v4.ok()) << v4.error().message;
  EXPECT_EQ(*v4, std::vector<std::string>{"127.0.0.1"});
  auto v6 = ResolveHostAddresses("::1");
  ASSERT_TRUE(v6.ok()) << v6.error().message;
  EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
}

}  // namespace
}  // namespace kv::platform
