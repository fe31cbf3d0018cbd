#include "platform/procinfo.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process.hpp"

namespace kv::platform {
namespace {

TEST(ListenerOwnersTest, ListeningSocketsOfThePortFromBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:270F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000  "
      "      0 311 1 0000000000000000 100 0 0 10 0\n"
      // The same port, but a connection, not a listener.
      "   1: 0100007F:270F 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001  "
      "      0 312 1 0000000000000000 20 4 30 10 -1\n"
      // Another port.
      "   2: 00000000:270E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
      "      0 313 1 0000000000000000 100 0 0 10 0\n"
      "   3: garbage\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:270F 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    33        0 314 1 0000000000000000 100 0 0 10 "
      "0\n";
  EXPECT_EQ(ListenerOwnersIn(tcp, 9999), std::vector<unsigned>{1000});
  EXPECT_EQ(ListenerOwnersIn(tcp6, 9999), std::vector<unsigned>{33});
  EXPECT_EQ(ListenerOwnersIn(tcp, 9998), std::vector<unsigned>{0});
  EXPECT_EQ(ListenerOwnersIn(tcp, 80), std::vector<unsigned>{});
  EXPECT_EQ(ListenerOwnersIn("", 9999), std::vector<unsigned>{});
}

#ifndef __APPLE__
TEST(ListenerOwnersTest, OurOwnListenerIsOurs) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  auto owners = ListenerOwners(port);
  ::close(fd);
  ASSERT_TRUE(owners.has_value());
  EXPECT_NE(std::find(owners->begin(), owners->end(), CurrentUserId()), owners->end());
}
#endif

}  // namespace
}  // namespace kv::platform
