#include "platform/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kv::platform
