#include "security/share.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kv::security {
namespace {

// Names resolve through a table, as the system's resolver would.
const std::map<std::string, std::vector<std::string>> kNames = {
    {"gallery.lan", {"192.168.1.5"}},
    {"myhost", {"127.0.1.1"}},             // a host's own name, as Debian writes it
    {"dual", {"::1", "127.0.0.1"}},        // loopback both ways
    {"mixed", {"127.0.0.1", "10.0.0.3"}},  // reachable through one of them
};

Result<std::vector<std::string>> Resolve(const std::string& host) {
  auto it = kNames.find(host);
  if (it == kNames.end()) return Error{"lookup " + host + ": Name or service not known"};
  return it->second;
}

// The one rule of which listeners other machines reach; the share command and the gate both
// ask it, so a name bound to 127.0.1.1 cannot get a link the gate then treats differently.
TEST(ReachesOtherMachinesTest, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", false},
      {"LOCALHOST", false},
      {"127.0.0.1", false},
      {"127.8.9.10", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"myhost", false},
      {"dual", false},
      {"", true},
      {"0.0.0.0", true},
      {"::", true},
      {"192.168.1.20", true},
      {"fe80::1", true},
      {"gallery.lan", true},
      {"mixed", true},
      // Unknown here: it may resolve to anything by the time the listener binds it.
      {"studio-mac.local", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ReachesOtherMachines(c.host, Resolve), c.want);
  }
}

TEST(KeyRuleTest, OnlyThisMachinesOwnVisitsGoWithoutTheKey) {
  struct Case {
    const char* listenHost;
    const char* host;
    bool peerIsLoopback;
    bool needsKey;
  };
  const Case cases[] = {
      // By a loopback name from loopback: this machine's own visit, on any listener.
      {"", "localhost:9999", true, false},
      {"", "127.0.0.1", true, false},
      {"", "[::1]:9999", true, false},
      {"", "LocalHost.", true, false},
      {"", "", true, false},  // HTTP/1.0 without Host
      {"127.0.0.1", "localhost", true, false},
      // Another name from loopback: a proxy on this machine handing a visitor over.
      {"", "photos.example.com", true, true},
      {"", "192.168.1.20:9999", true, true},
      {"127.0.0.1", "photos.example.com", true, true},
      {"localhost", "studio-mac", true, true},
      // The listener's own name, when only this machine reaches it.
      {"myhost", "myhost:9999", true, false},
      {"myhost", "MYHOST", true, false},
      {"127.0.0.2", "127.0.0.2:9999", true, false},
      {"gallery.lan", "gallery.lan", true, true},
      // From another machine the key is always needed.
      {"", "localhost", false, true},
      {"myhost", "myhost", false, true},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listenHost) + " " + (c.peerIsLoopback ? "loopback " : "remote ") +
                 c.host);
    KeyRule rule(c.listenHost, ReachesOtherMachines(c.listenHost, Resolve));
    EXPECT_EQ(rule.NeedsKey(c.peerIsLoopback, c.host), c.needsKey);
  }
}

TEST(IsLoopbackHostNameTest, Table) {
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"localhost", true},
      {"localhost:9999", true},
      {"LOCALHOST", true},
      {"127.0.0.1:1", true},
      {"[::1]", true},
      {"[0:0::1]:9", true},
      {"localhost:", true},
      {"127.0.0.2", false},
      {"studio-mac", false},
      {"localhost.evil.example", false},
      {"[::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHostName(c.host), c.want);
  }
}

// Each listener, and where devices other than this machine find it. The machine has two
// addresses.
TEST(LinkHostsForTest, ListenersAndTheAddressesOtherDevicesUse) {
  const std::vector<std::string> machine = {"192.168.1.5", "10.0.0.3"};
  const HostResolver resolve = Resolve;
  struct Case {
    const char* listen;
    bool loopbackOnly;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"localhost:9999", true, {}},
      {"LOCALHOST:9999", true, {}},
      {"127.0.0.1:9999", true, {}},
      {"127.8.9.10:9999", true, {}},
      {"[::1]:9999", true, {}},
      {"[::ffff:127.0.0.1]:9999", true, {}},
      {"myhost:9999", true, {}},
      {"dual:9999", true, {}},
      {"0.0.0.0:9999", false, machine},
      {":9999", false, machine},
      {"[::]:9999", false, machine},
      {"192.168.1.5:9999", false, {"192.168.1.5"}},
      {"172.16.0.9:8080", false, {"172.16.0.9"}},
      {"[fd00::5]:9999", false, {"fd00::5"}},
      {"gallery.lan:9999", false, {"gallery.lan"}},
      {"mixed:9999", false, {"mixed"}},
      // A name the resolver does not know here may still be known to the phone (mDNS).
      {"nas.local:9999", false, {"nas.local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto listen = config::ParseListenAddr(c.listen);
    ASSERT_TRUE(listen.ok());
    LinkHosts got = LinkHostsFor(*listen, machine, resolve);
    EXPECT_EQ(got.LoopbackOnly, c.loopbackOnly);
    EXPECT_EQ(got.Hosts, c.hosts);
  }
  // A wildcard on a machine without a network: no host, but not loopback-only either.
  auto wildcard = config::ParseListenAddr("0.0.0.0:9999");
  ASSERT_TRUE(wildcard.ok());
  LinkHosts offline = LinkHostsFor(*wildcard, {}, resolve);
  EXPECT_FALSE(offline.LoopbackOnly);
  EXPECT_TRUE(offline.Hosts.empty());
}

TEST(ShareLinkTest, AddressPortBasePathAndKey) {
  struct Case {
    const char* host;
    int port;
    const char* base;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.1.5", 9999, "/", "0123abcd", "http://192.168.1.5:9999/?key=0123abcd"},
      {"10.0.0.3", 8080, "/gallery/", "k-_9", "http://10.0.0.3:8080/gallery/?key=k-_9"},
      {"fd00::5", 9999, "/", "abc", "http://[fd00::5]:9999/?key=abc"},
      {"nas.local", 80, "/my photos/", "abc", "http://nas.local:80/my%20photos/?key=abc"},
      {"10.0.0.3", 9999, "/相册/", "abc", "http://10.0.0.3:9999/%E7%9B%B8%E5%86%8C/?key=abc"},
      {"10.0.0.3", 9999, "/a?b#c/", "k&x=1", "http://10.0.0.3:9999/a%3Fb%23c/?key=k%26x%3D1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ShareLink(c.host, c.port, c.base, c.key), c.want);
  }
}

TEST(LinkLandingTest, AlwaysAPathOnThisSite) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"/", "", "/"},
      {"/gallery/", "a=1", "/gallery/?a=1"},
      {"//evil.example/", "", "/evil.example/"},
      {"////evil.example", "b=2", "/evil.example?b=2"},
      {"//", "", "/"},
      {"", "", "/"},
      {"/a//b", "", "/a//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LinkLanding(c.path, c.query), c.want);
  }
}

TEST(ShareCookieTest, PathFollowsTheBase) {
  struct Case {
    const char* base;
    const char* path;
  };
  const Case cases[] = {
      {"/", "/"},     {"/gallery/", "/gallery"}, {"/gallery", "/gallery"}, {"/相册/", "/"},
      {"/a;b/", "/"}, {"/a%20b/", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ShareCookieHeader("k", c.base), std::string("kv_share=k; Path=") + c.path +
                                                  "; Max-Age=31536000; HttpOnly; SameSite=Lax");
  }
}

}  // namespace
}  // namespace kv::security
