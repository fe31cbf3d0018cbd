#include "security/hosts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "security/middleware.hpp"

namespace kv::security {
namespace {

TEST(NormalizeHostTest, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:9999", "localhost"},
      {"localhost.", "localhost"},
      {"Photos.Example.COM:443", "photos.example.com"},
      {"127.0.0.1:80", "127.0.0.1"},
      {"[::1]", "[::1]"},
      {"[::1]:9999", "[::1]"},
      {"[0:0:0:0:0:0:0:1]:1", "[::1]"},
      {"[FE80::A]", "[fe80::a]"},
      {"::1", "[::1]"},  // as allowed_hosts may write it
      {"2001:DB8::1", "[2001:db8::1]"},
      {"", std::nullopt},
      {":9999", std::nullopt},
      {".", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1]:a", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[example.com]", std::nullopt},
      {"localhost:9a", std::nullopt},
      {"a b", std::nullopt},
      {"user@localhost", std::nullopt},
      {"localhost/x", std::nullopt},
      {"1:2:3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeHost(c.in), c.want);
  }
}

TEST(HostTableTest, HoldsTheMachinesNames) {
  MachineNames machine{"Studio-Mac.lan", {"192.168.1.20", "fe80::1", "127.0.0.1", "::1"}};
  HostTable table("", true, machine, {"Proxy.Example:8443", "not a host"});
  for (const char* name : {"localhost", "127.0.0.1", "[::1]", "studio-mac.lan", "studio-mac",
                           "studio-mac.local", "192.168.1.20", "[fe80::1]", "proxy.example"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(table.Allows(name));
  }
  for (const char* name : {"lan", "studio", "proxy", "example", "not a host", "192.168.1.2"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.Allows(name));
  }
  // Each name once.
  HostTable loopbackOnly("localhost", false, machine, {});
  EXPECT_EQ(loopbackOnly.names(),
            (std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "studio-mac.lan",
                                      "studio-mac", "studio-mac.local"}));
}

TEST(RateLimiterTest, ExhaustedTellsWithoutCounting) {
  RateLimiter limiter;
  auto t0 = Clock::now();
  const auto window = std::chrono::minutes(1);
  EXPECT_FALSE(limiter.Exhausted("a", 2, window, t0));
  EXPECT_TRUE(limiter.AllowRequest("a", 2, window, t0));
  EXPECT_FALSE(limiter.Exhausted("a", 2, window, t0));
  EXPECT_TRUE(limiter.AllowRequest("a", 2, window, t0));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Exhausted("a", 2, window, t0));
  EXPECT_FALSE(limiter.Exhausted("b", 2, window, t0));
  // A run past its window restarts with the next request.
  EXPECT_FALSE(limiter.Exhausted("a", 2, window, t0 + window + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace kv::security
