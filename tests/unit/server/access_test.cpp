#include "server/access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "security/share_key.hpp"
#include "server/router.hpp"
#include "server/server_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

using testing::Body;
using testing::HasHeader;
using testing::RunDeferred;
using testing::WriteFile;

constexpr const char* kNeedLinkTitle = "<title>需要分享链接</title>";
constexpr const char* kWrongHost =
    "主机名未被允许：请用本机地址访问，或将其加入配置文件的 allowed_hosts\n";

// Passed by name as the gate's source of machine names, so the Host cases do not depend on the
// computer that runs them.
security::MachineNames StudioMac() { return {"studio-mac", {"192.168.1.20", "fe80::1"}}; }

// This machine's own name maps to 127.0.1.1, as Debian writes it; nothing else resolves.
Result<std::vector<std::string>> Resolve(const std::string& host) {
  if (host == "studio-mac") return std::vector<std::string>{"127.0.1.1"};
  return Error{"lookup " + host + ": Name or service not known"};
}

config::Config Cfg(std::string listen, std::string base = "/") {
  config::Config cfg;
  cfg.ListenAddr = std::move(listen);
  cfg.BasePath = std::move(base);
  cfg.EnableWebServer = true;
  cfg.SecretId = "AKIDexampleSecretId0123456789";
  cfg.SecretKey = "exampleSecretKey+/=0123456789abc";
  cfg.Bucket = "examplebucket-1250000000";
  cfg.Region = "ap-guangzhou";
  cfg.Prefix = "photo/";
  return cfg;
}

// By default a visitor on another machine, who sends no Host field and has no key.
struct Visit {
  std::string method = "GET";
  std::string path = "/";
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote = "192.168.1.30:50000";
  bool loopback = false;
};

Request ToRequest(const Visit& v) {
  Request r = testing::MakeRequest(v.method, v.path, v.query, v.headers, v.remote);
  r.peerIsLoopback = v.loopback;
  return r;
}

class AccessTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteFile("data/list.json", "[]");
    // The path is only put together here, and neither the file nor its folders are made, so a test
    // can tell whether serving a request created the key.
    m_keyPath = (dir() / "home" / ".kel-varda" / "share_key").string();
  }

  // Runs any work the handler put off before returning, so the status and body that a test reads
  // are final.
  Response Serve(Handler& h, const Visit& v) {
    Response resp;
    h.Serve(ToRequest(v), resp);
    RunDeferred(resp);
    return resp;
  }

  // Makes the key on the first call and reads the same one afterwards. ASSERT macros cannot be
  // used in a function that returns a value, so a failure is recorded and the test goes on with an
  // empty key.
  std::string Key() {
    auto key = security::LoadOrCreateShareKey(m_keyPath);
    EXPECT_TRUE(key) << key.error().message;
    return key ? *key : "";
  }

  std::string m_keyPath;
};

// Shared by the plain text 421, the HTML 401 and the empty 303. The policy is checked for presence
// and the nonce for length, since neither text is fixed here.
void ExpectGateHeaders(const Response& resp) {
  EXPECT_EQ(resp.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(resp.Get("Content-Security-Policy").empty());
  EXPECT_EQ(resp.Get("X-Content-Security-Nonce").size(), 24u);
}

// ---------------------------------------------------------------------------------------------
// Only this machine's names

TEST_F(AccessTest, HostMustBeOneOfThisMachinesNames) {
  struct Case {
    const char* listen;
    const char* host;  // nullptr: no Host field
    bool allowed;
  };
  const Case cases[] = {
      {"localhost:9999", nullptr, true},  // HTTP/1.0 without Host
      {"localhost:9999", "localhost:9999", true},
      {"localhost:9999", "LocalHost", true},
      {"localhost:9999", "localhost.:9999", true},
      {"localhost:9999", "127.0.0.1:1234", true},
      {"localhost:9999", "[::1]:9999", true},
      {"localhost:9999", "[0:0:0:0:0:0:0:1]", true},
      {"localhost:9999", "studio-mac", true},
      {"localhost:9999", "Studio-Mac.LOCAL:9999", true},
      {"localhost:9999", "attacker.example", false},
      {"localhost:9999", "attacker.example:9999", false},
      {"localhost:9999", "localhost.attacker.example", false},
      {"localhost:9999", "127.0.0.1.nip.io", false},
      {"localhost:9999", "", false},
      {"localhost:9999", ":9999", false},
      {"localhost:9999", "[::1", false},
      {"localhost:9999", "localhost:99x", false},
      {"localhost:9999", "localhost\t", false},
      {"localhost:9999", "user@localhost", false},
      // The interfaces' addresses count only for a listener that other machines reach.
      {"localhost:9999", "192.168.1.20:9999", false},
      {"127.0.0.1:9999", "192.168.1.20", false},
      {"0.0.0.0:9999", "192.168.1.20:9999", true},
      {":9999", "[FE80::1]:9999", true},
      {":9999", "192.168.1.21", false},
      // The listen address's own host.
      {"192.168.1.20:9999", "192.168.1.20:9999", true},
      {"[::1]:9999", "[::1]", true},
      {"studio-mac.lan:9999", "STUDIO-MAC.lan", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " Host: " + (c.host ? c.host : "(none)"));
    Handler h(Cfg(c.listen), m_keyPath, StudioMac);
    Visit v;
    v.remote = "127.0.0.1:40000";
    v.loopback = true;
    if (c.host) v.headers = {{"Host", c.host}};
    Response resp = Serve(h, v);
    if (c.allowed) {
      // Past the host check; only a loopback name (or none) goes on without the key.
      const bool own = c.host == nullptr || security::IsLoopbackHostName(c.host);
      EXPECT_EQ(resp.status, own ? 200 : 401);
    } else {
      EXPECT_EQ(resp.status, 421);
      EXPECT_EQ(Body(resp), kWrongHost);
      EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
      ExpectGateHeaders(resp);
    }
  }
}

TEST_F(AccessTest, EveryRouteChecksTheHost) {
  config::Config cfg = Cfg("localhost:9999");
  // With a private bucket an admitted visitor gets 302 for the photo path, and /nothing gives 404.
  // A 421 for both shows that the Host check comes before routing.
  cfg.PrivateBucket = true;
  Handler h(cfg, m_keyPath, StudioMac);
  for (const char* path :
       {"/", "/list.json", "/health", "/photo/photo/a.jpg", "/nothing", "/./list.json"}) {
    SCOPED_TRACE(path);
    Visit v;
    v.path = path;
    v.loopback = true;
    v.remote = "127.0.0.1:40000";
    v.headers = {{"Host", "attacker.example:9999"}};
    EXPECT_EQ(Serve(h, v).status, 421);
  }
  // Two Host fields cannot both be believed.
  Visit two;
  two.loopback = true;
  two.headers = {{"Host", "localhost"}, {"Host", "attacker.example"}};
  EXPECT_EQ(Serve(h, two).status, 421);
}

TEST_F(AccessTest, ConfiguredNamesAreAllowed) {
  config::Config cfg = Cfg("localhost:9999");
  cfg.AllowedHosts = {"Photos.Example.com", "proxy.lan:8080", "[2001:db8::7]", "2001:db8::8"};
  Handler h(cfg, m_keyPath, StudioMac);
  struct Case {
    const char* host;
    int status;
  };
  // Allowed names get past the host check; a visit by them needs the key like any visitor.
  const Case cases[] = {
      {"photos.example.com", 401},
      {"PHOTOS.EXAMPLE.COM:443", 401},
      {"proxy.lan", 401},
      {"proxy.lan:9999", 401},
      {"[2001:db8:0::7]:9999", 401},
      {"[2001:db8::8]", 401},
      {"other.example.com", 421},
      {"example.com", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Visit v;
    v.loopback = true;
    v.headers = {{"Host", c.host}};
    EXPECT_EQ(Serve(h, v).status, c.status);
  }
}

TEST_F(AccessTest, AnAddressGainedLaterIsLearnedOnItsFirstUse) {
  std::atomic<int> calls = 0;
  auto names = [&calls] {
    ++calls;
    security::MachineNames m{"studio-mac", {"192.168.1.20"}};
    if (calls > 1) m.interfaceAddresses.emplace_back("10.0.0.9");
    return m;
  };
  AccessGate gate(Cfg("0.0.0.0:9999"), m_keyPath, names, Resolve);
  auto t0 = security::Clock::now();
  // With the key, so that only the host check decides.
  const std::pair<std::string, std::string> cookie = {"Cookie", "kv_share=" + Key()};
  Visit v;
  v.loopback = true;
  v.headers = {{"Host", "10.0.0.9:9999"}, cookie};
  Response first;
  // Within a few seconds of the last look an unknown name does not make the gate look again.
  EXPECT_FALSE(gate.Admit(ToRequest(v), first, "127.0.0.1", t0));
  EXPECT_EQ(first.status, 421);
  EXPECT_EQ(calls, 1);
  Response later;
  EXPECT_TRUE(gate.Admit(ToRequest(v), later, "127.0.0.1", t0 + std::chrono::seconds(6)));
  EXPECT_EQ(calls, 2);
  // Known names never cost a look.
  v.headers = {{"Host", "192.168.1.20"}, cookie};
  Response known;
  EXPECT_TRUE(gate.Admit(ToRequest(v), known, "127.0.0.1", t0 + std::chrono::seconds(60)));
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// The share link

TEST_F(AccessTest, LoopbackVisitorsNeverNeedTheKey) {
  // This listener is reachable from outside, so the key check is active and it is the loopback
  // flag that lets these visitors past, even with a wrong key.
  Handler h(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac);
  for (const char* query : {"", "key=wrong", "key="}) {
    SCOPED_TRACE(query);
    Visit v;
    v.query = query;
    v.loopback = true;
    v.remote = "127.0.0.1:40000";
    Response resp = Serve(h, v);
    EXPECT_EQ(resp.status, 200);
    EXPECT_FALSE(HasHeader(resp, "Set-Cookie"));
  }
  // Nothing needed the key, so none was made.
  EXPECT_FALSE(std::filesystem::exists(m_keyPath));
}

TEST_F(AccessTest, AVisitorThroughAProxyOnThisMachineNeedsTheKey) {
  // A reverse proxy here hands every visitor over from loopback, with its public name as Host:
  // only a loopback name says the visit is this machine's own.
  const std::string cookie = "kv_share=" + Key();
  for (const char* listen : {"0.0.0.0:9999", "127.0.0.1:9999", "localhost:9999"}) {
    config::Config cfg = Cfg(listen);
    cfg.AllowedHosts = {"photos.example.com"};
    Handler h(cfg, m_keyPath, StudioMac);
    struct Case {
      const char* host;
      bool withCookie;
      int status;
    };
    const Case cases[] = {
        {"photos.example.com", false, 401},
        {"photos.example.com:443", false, 401},
        {"studio-mac.local:9999", false, 401},
        {"photos.example.com", true, 200},
        {"localhost:9999", false, 200},
        {"127.0.0.1", false, 200},
        {"[::1]:9999", false, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(listen) + " Host: " + c.host + (c.withCookie ? " with cookie" : ""));
      for (const char* path : {"/", "/list.json", "/health"}) {
        SCOPED_TRACE(path);
        Visit v;
        v.path = path;
        v.loopback = true;
        v.remote = "127.0.0.1:40000";
        v.headers = {{"Host", c.host}, {"X-Forwarded-For", "203.0.113.9"}};
        if (c.withCookie) v.headers.emplace_back("Cookie", cookie);
        EXPECT_EQ(Serve(h, v).status, c.status);
      }
    }
  }
}

TEST_F(AccessTest, AListenerOnlyThisMachineReachesLetsItsOwnNameIn) {
  // studio-mac resolves to 127.0.1.1: a listener there takes this machine's connections only,
  // and its owner opens it by that name.
  AccessGate gate(Cfg("studio-mac:9999"), m_keyPath, StudioMac, Resolve);
  EXPECT_FALSE(gate.BeyondLoopback());
  Visit v;
  v.loopback = true;
  v.remote = "127.0.0.1:40000";
  v.headers = {{"Host", "studio-mac:9999"}};
  Response own;
  EXPECT_TRUE(gate.Admit(ToRequest(v), own, "127.0.0.1", security::Clock::now()));
  // The machine's other names are another matter: a proxy may hand a visitor over by them.
  v.headers = {{"Host", "studio-mac.local:9999"}};
  Response other;
  EXPECT_FALSE(gate.Admit(ToRequest(v), other, "127.0.0.1", security::Clock::now()));
  EXPECT_EQ(other.status, 401);
  // A name that reaches beyond is no such listener.
  AccessGate wide(Cfg("gallery.lan:9999"), m_keyPath, StudioMac, Resolve);
  EXPECT_TRUE(wide.BeyondLoopback());
}

TEST_F(AccessTest, OtherMachinesWithoutTheKeyAreToldHowToGetALink) {
  config::Config cfg = Cfg("0.0.0.0:9999");
  cfg.PrivateBucket = true;
  Handler h(cfg, m_keyPath, StudioMac);
  for (const char* path : {"/", "/list.json", "/health", "/photo/photo/a.jpg", "/nothing"}) {
    // Five paths with three methods make 15 requests from one client, more than the ten wrong keys
    // allowed in a minute. They stay at 401 because a request without a key is not counted.
    for (const char* method : {"GET", "HEAD", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      Visit v;
      v.method = method;
      v.path = path;
      v.headers = {{"Host", "192.168.1.20:9999"}};
      Response resp = Serve(h, v);
      EXPECT_EQ(resp.status, 401);
      EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(resp.Get("Cache-Control"), "no-store");
      // The page is expected for HEAD too, as the Response still holds its body at this level.
      EXPECT_NE(Body(resp).find(kNeedLinkTitle), std::string::npos);
      EXPECT_NE(Body(resp).find("kel-varda share"), std::string::npos);
      EXPECT_FALSE(HasHeader(resp, "Location"));
      ExpectGateHeaders(resp);
    }
  }
  // The key was made when first needed, readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(m_keyPath.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccessTest, TheLinkSetsTheCookieAndRedirectsWithoutTheKey) {
  struct Case {
    const char* base;
    const char* path;
    const char* query;  // "K" stands for the key
    const char* location;
    const char* cookiePath;
  };
  // The first key counts, and every key parameter is dropped from the redirect while the others
  // keep their order. The cookie path loses its trailing slash, so /gallery itself is covered as
  // well as what lies below it. A base path outside ASCII is percent-encoded in Location, and its
  // cookie falls back to the path "/".
  const Case cases[] = {
      {"/", "/", "key=K", "/", "/"},
      {"/", "/", "a=1&key=K&b=2", "/?a=1&b=2", "/"},
      {"/", "/", "key=K&key=x", "/", "/"},
      {"/gallery/", "/gallery/", "key=K", "/gallery/", "/gallery"},
      {"/gallery", "/gallery", "key=K", "/gallery", "/gallery"},
      {"/相册/", "/相册/", "key=K", "/%E7%9B%B8%E5%86%8C/", "/"},
      {"/", "/list.json", "key=K", "/list.json", "/"},
  };
  const std::string key = Key();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path + "?" + c.query);
    Handler h(Cfg(":9999", c.base), m_keyPath, StudioMac);
    Visit v;
    v.path = c.path;
    v.query = c.query;
    // The search is case-sensitive, so it passes over the lower-case "key" and finds the capital
    // K. The key goes in unescaped, which relies on it having no characters that are special in a
    // query.
    v.query.replace(v.query.find('K'), 1, key);
    v.headers = {{"Host", "studio-mac.local:9999"}};
    Response resp = Serve(h, v);
    EXPECT_EQ(resp.status, 303);
    EXPECT_EQ(resp.Get("Location"), c.location);
    EXPECT_EQ(resp.Get("Set-Cookie"), "kv_share=" + key + "; Path=" + c.cookiePath +
                                          "; Max-Age=31536000; HttpOnly; SameSite=Lax");
    EXPECT_EQ(resp.Get("Cache-Control"), "no-store");
    EXPECT_EQ(Body(resp), "");
    ExpectGateHeaders(resp);
  }
}

TEST_F(AccessTest, TheLinkLandsOnThisSiteWhateverItsPath) {
  // The path of a crafted link may start like another site's address ("//host/..."), which
  // a browser would follow there.
  const std::string key = Key();
  Handler h(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac);
  struct Case {
    const char* path;  // as decoded from the request target
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"//evil.example/", "key=K", "/evil.example/"},
      {"///evil.example", "key=K", "/evil.example"},
      {"//evil.example", "a=1&key=K", "/evil.example?a=1"},
      {"/\\evil.example", "key=K", "/%5Cevil.example"},
      {"//", "key=K", "/"},
      {"/a//b", "key=K", "/a//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Visit v;
    v.path = c.path;
    v.query = c.query;
    v.query.replace(v.query.find('K'), 1, key);
    v.headers = {{"Host", "192.168.1.20:9999"}};
    Response resp = Serve(h, v);
    EXPECT_EQ(resp.status, 303);
    EXPECT_EQ(resp.Get("Location"), c.location);
  }
}

TEST_F(AccessTest, TheCookieAdmitsEveryRoute) {
  config::Config cfg = Cfg("0.0.0.0:9999");
  cfg.PrivateBucket = true;
  Handler h(cfg, m_keyPath, StudioMac);
  const std::string cookie = "theme=dark; kv_share=" + Key() + "; other=1";
  struct Case {
    const char* path;
    const char* query;
    int status;
  };
  const Case cases[] = {
      {"/", "", 200},
      {"/list.json", "", 200},
      {"/health", "", 200},
      {"/photo/photo/a.jpg", "imageMogr2/thumbnail/320x/format/webp/quality/80", 302},
      {"/nothing", "", 404},
      // A stale key in a bookmarked link does not lock out a visitor with the cookie.
      {"/", "key=old", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Visit v;
    v.path = c.path;
    v.query = c.query;
    v.headers = {{"Host", "192.168.1.20:9999"}, {"Cookie", cookie}};
    Response resp = Serve(h, v);
    EXPECT_EQ(resp.status, c.status) << Body(resp);
    EXPECT_FALSE(HasHeader(resp, "Set-Cookie"));
  }
}

TEST_F(AccessTest, TheCookieIsFoundInEveryFormACookieHeaderTakes) {
  const std::string key = Key();
  AccessGate gate(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac, Resolve);
  struct Case {
    std::vector<std::string> cookieHeaders;
    int status;  // 0: admitted
  };
  const Case cases[] = {
      {{"kv_share=" + key}, 0},
      {{"a=1;kv_share=" + key}, 0},
      {{"a=1; \tkv_share = " + key + " \t;b=2"}, 0},
      {{"kv_share=\"" + key + "\""}, 0},
      {{"a=1", "kv_share=" + key}, 0},
      {{"kv_share=wrong", "kv_share=" + key}, 0},
      {{"kv_sharex=" + key}, 401},
      {{"xkv_share=" + key}, 401},
      {{"kv_share=" + key + "x"}, 401},
      {{"kv_share"}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookieHeaders.back());
    Visit v;
    v.remote = "192.168.1.40:1234";
    for (const auto& h : c.cookieHeaders) v.headers.emplace_back("Cookie", h);
    Response resp;
    bool admitted = gate.Admit(ToRequest(v), resp, "192.168.1.40", security::Clock::now());
    EXPECT_EQ(admitted ? 0 : resp.status, c.status);
  }
}

TEST_F(AccessTest, TenWrongKeysAMinuteThenTooManyRequests) {
  const std::string key = Key();
  AccessGate gate(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac, Resolve);
  // Start at a clock minute's first second, so all of this falls in one minute.
  auto now = security::Clock::now();
  now =
      security::Clock::time_point(std::chrono::ceil<std::chrono::minutes>(now.time_since_epoch()));
  auto ask = [&](const std::string& client, const std::string& query, const std::string& cookie) {
    Visit v;
    v.query = query;
    v.remote = client + ":1234";
    if (!cookie.empty()) v.headers = {{"Cookie", "kv_share=" + cookie}};
    Response resp;
    gate.Admit(ToRequest(v), resp, client, now);
    return resp;
  };
  // Wrong keys count alike from the link and from the cookie.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Response resp = i % 2 ? ask("192.168.1.31", "key=guess" + std::to_string(i), "")
                          : ask("192.168.1.31", "", "guess" + std::to_string(i));
    EXPECT_EQ(resp.status, 401);
  }
  Response eleventh = ask("192.168.1.31", "key=guess", "");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(Body(eleventh), "请求过于频繁，请稍后再试\n");
  // Past the limit even the right key is refused, or guessing on would still tell.
  EXPECT_EQ(ask("192.168.1.31", "key=" + key, "").status, 429);
  EXPECT_EQ(ask("192.168.1.31", "", key).status, 429);
  // Asking without a key is no guess.
  EXPECT_EQ(ask("192.168.1.31", "", "").status, 401);
  // Another client is not affected, nor this one in the next minute.
  EXPECT_EQ(ask("192.168.1.32", "key=" + key, "").status, 303);
  now += std::chrono::minutes(1);
  EXPECT_EQ(ask("192.168.1.31", "key=" + key, "").status, 303);
}

TEST_F(AccessTest, ResettingTheKeyShutsOutOldCookiesAsSoonAsTheResetIsSeen) {
  Handler h(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac);
  const std::string old = Key();
  Visit v;
  v.headers = {{"Cookie", "kv_share=" + old}};
  ASSERT_EQ(Serve(h, v).status, 200);
  auto fresh = security::ResetShareKey(m_keyPath);
  ASSERT_TRUE(fresh);
  // The key file's check takes the system's report a moment after the reset (a second at most
  // where the system gives none); from then on the old cookie is refused.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Serve(h, v).status == 200 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Serve(h, v).status, 401);
  Visit link;
  link.query = "key=" + old;
  EXPECT_EQ(Serve(h, link).status, 401);
  link.query = "key=" + *fresh;
  EXPECT_EQ(Serve(h, link).status, 303);
}

TEST_F(AccessTest, ThePageByAnAddressOnTheNetworkIsNotUpgradedToHttps) {
  // Browsers upgrade every address but loopback ones; the gallery has no https to go to.
  Handler h(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac);
  struct Case {
    const char* host;
    bool upgraded;
  };
  const Case cases[] = {{nullptr, true},
                        {"localhost:9999", true},
                        {"127.0.0.1", true},
                        {"[::1]:9999", true},
                        {"LOCALHOST", true},
                        {"studio-mac", false},
                        {"192.168.1.20:9999", false}};
  const std::string cookie = "kv_share=" + Key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    Visit v;
    v.loopback = true;
    if (c.host) v.headers = {{"Host", c.host}};
    v.headers.emplace_back("Cookie", cookie);
    Response resp = Serve(h, v);
    EXPECT_EQ(resp.status, 200);
    std::string_view csp = resp.Get("Content-Security-Policy");
    EXPECT_EQ(csp.find("upgrade-insecure-requests") != std::string_view::npos, c.upgraded) << csp;
  }
}

// The server keeps a connection of another machine's visitor among the keyless ones until
// the gate lets one of its requests through.
TEST_F(AccessTest, ServeSaysWhetherTheGateLetTheRequestThrough) {
  Handler wide(Cfg("0.0.0.0:9999"), m_keyPath, StudioMac);
  EXPECT_TRUE(wide.VisitorsNeedKey());
  const std::string key = Key();
  struct Case {
    const char* name;
    std::string query;
    std::string cookie;
    std::string host;
    int status;
    bool loopback;
    bool through;
  };
  const Case cases[] = {
      {"no key", "", "", "192.168.1.20:9999", 401, false, false},
      {"wrong cookie", "", "kv_share=nope", "192.168.1.20:9999", 401, false, false},
      {"the link", "key=" + key, "", "192.168.1.20:9999", 303, false, false},
      {"the cookie", "", "kv_share=" + key, "192.168.1.20:9999", 200, false, true},
      {"the cookie, wrong name", "", "kv_share=" + key, "attacker.example", 421, false, false},
      {"loopback", "", "", "localhost:9999", 200, true, true},
      // Past the gate a refusal of the router or the limiter is still a request let through.
      {"the cookie, a missing path", "", "kv_share=" + key, "192.168.1.20:9999", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visit v;
    v.path = c.status == 0 ? "/nothing" : "/";
    v.query = c.query;
    v.loopback = c.loopback;
    if (c.loopback) v.remote = "127.0.0.1:50000";
    v.headers = {{"Host", c.host}};
    if (!c.cookie.empty()) v.headers.emplace_back("Cookie", c.cookie);
    Response resp;
    EXPECT_EQ(wide.Serve(ToRequest(v), resp), c.through);
    EXPECT_EQ(resp.status, c.status == 0 ? 404 : c.status);
  }
  Handler local(Cfg("127.0.0.1:9999"), m_keyPath, StudioMac);
  EXPECT_FALSE(local.VisitorsNeedKey());
}

}  // namespace
}  // namespace kv::server
