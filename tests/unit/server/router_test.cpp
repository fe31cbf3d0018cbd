#include "server/router.hpp"

#include "server/page.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "security/share_key.hpp"
#include "server/server_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

using testing::Body;
using testing::HasHeader;
using testing::MakeRequest;
using testing::RunDeferred;
using testing::WriteFile;

constexpr const char* kCatalogueText =
    "[{\"url\": \"https://b.example/a.jpg\", \"name\": \"a.jpg\"}]";

config::Config ConfigWithBase(std::string base) {
  config::Config cfg;
  cfg.ListenAddr = "localhost:9999";
  cfg.BasePath = std::move(base);
  cfg.EnableWebServer = true;
  return cfg;
}

Response Serve(Handler& h, const Request& req) {
  Response resp;
  h.Serve(req, resp);
  RunDeferred(resp);
  return resp;
}

// The nonce the policy allows for scripts.
std::string PolicyNonce(const Response& resp) {
  std::string_view csp = resp.Get("Content-Security-Policy");
  auto start = csp.find("'nonce-");
  if (start == std::string_view::npos) return "";
  start += 7;
  return std::string(csp.substr(start, csp.find('\'', start) - start));
}

// Every answer carries the security headers; the page alone has the nonce header removed.
void ExpectSecurityHeaders(const Response& resp, bool isPage) {
  EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(resp.Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(resp.Get("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  EXPECT_EQ(resp.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_FALSE(resp.Get("Permissions-Policy").empty());
  std::string nonce = PolicyNonce(resp);
  EXPECT_EQ(nonce.size(), 24u);
  if (isPage) {
    EXPECT_FALSE(HasHeader(resp, "X-Content-Security-Nonce"));
    EXPECT_NE(Body(resp).find("<script nonce=\"" + nonce + "\">"), std::string::npos);
  } else {
    EXPECT_EQ(resp.Get("X-Content-Security-Nonce"), nonce);
  }
}

class HandlerTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    WriteFile("data/list.json", kCatalogueText);
  }
};

enum class Kind { kPage, kCatalogue, kHealth, kRedirect, kNotFound, kNotAllowed };

TEST_F(HandlerTest, RoutesUnderEachBasePath) {
  struct Case {
    const char* base;
    const char* method;
    const char* path;
    Kind want;
    const char* location = "";
  };
  const Case cases[] = {
      {"/", "GET", "/", Kind::kPage},
      {"/", "HEAD", "/", Kind::kPage},
      {"/", "GET", "/list.json", Kind::kCatalogue},
      {"/", "HEAD", "/list.json", Kind::kCatalogue},
      {"/", "GET", "/list.json/", Kind::kCatalogue},
      {"/", "GET", "/health", Kind::kHealth},
      {"/", "GET", "/made-up.js", Kind::kNotFound},
      {"/", "GET", "/index.html", Kind::kNotFound},
      {"/", "GET", "/etc2", Kind::kNotFound},
      {"/", "GET", "/etc/passwd", Kind::kNotFound},
      {"/", "GET", "/./list.json", Kind::kRedirect, "/list.json"},
      {"/", "GET", "//health", Kind::kRedirect, "/health"},
      {"/", "GET", "/x/../list.json", Kind::kRedirect, "/list.json"},
      {"/", "GET", "/list.json//", Kind::kRedirect, "/list.json/"},
      {"/", "POST", "/", Kind::kNotAllowed},
      {"/", "get", "/", Kind::kNotAllowed},
      {"/", "POST", "/no/such/path", Kind::kNotAllowed},
      {"/", "OPTIONS", "/list.json", Kind::kNotAllowed},
      {"/gallery", "GET", "/gallery", Kind::kPage},
      {"/gallery", "GET", "/gallery/", Kind::kRedirect, "/gallery"},
      {"/gallery", "GET", "/", Kind::kNotFound},
      {"/gallery", "GET", "/gallery/list.json", Kind::kCatalogue},
      {"/gallery", "GET", "/gallery/health", Kind::kHealth},
      {"/gallery", "GET", "/gallerylist.json", Kind::kCatalogue},
      {"/gallery", "GET", "/health", Kind::kNotFound},
      {"/gallery", "GET", "/list.json", Kind::kNotFound},
      {"/gallery", "DELETE", "/nothing", Kind::kNotAllowed},
      {"/gallery/", "GET", "/gallery/", Kind::kPage},
      {"/gallery/", "GET", "/gallery", Kind::kRedirect, "/gallery/"},
      {"/gallery/", "GET", "/gallery/list.json", Kind::kCatalogue},
      {"/gallery/", "GET", "/gallery/health", Kind::kHealth},
      {"/gallery/", "GET", "/list.json", Kind::kNotFound},
      {"/tmp/pics", "GET", "/tmp/pics", Kind::kNotFound},
      {"/tmp/pics", "GET", "/tmp/pics/list.json", Kind::kNotFound},
      {"/tmp/pics", "GET", "/", Kind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.method + " " + c.path);
    Handler h(ConfigWithBase(c.base));
    Response resp = Serve(h, MakeRequest(c.method, c.path));
    ExpectSecurityHeaders(resp, c.want == Kind::kPage);
    switch (c.want) {
      case Kind::kPage:
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
        break;
      case Kind::kCatalogue:
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(Body(resp), kCatalogueText);
        break;
      case Kind::kHealth:
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(Body(resp).rfind("{\"status\":\"ok\",", 0), 0u) << Body(resp);
        break;
      case Kind::kRedirect:
        EXPECT_EQ(resp.status, 301);
        EXPECT_EQ(resp.Get("Location"), c.location);
        break;
      case Kind::kNotFound:
        EXPECT_EQ(resp.status, 404);
        EXPECT_EQ(Body(resp), "404 page not found\n");
        EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
        break;
      case Kind::kNotAllowed:
        EXPECT_EQ(resp.status, 405);
        EXPECT_EQ(Body(resp), "方法不允许\n");
        EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(HasHeader(resp, "Allow"));
        break;
    }
  }
}

TEST_F(HandlerTest, RedirectsKeepTheQueryAndCarryTheStandardBody) {
  struct Case {
    const char* name;
    const char* base;
    const char* method;
    const char* path;
    const char* query;
    const char* location;
    const char* contentType;  // "" when absent
    const char* body;
  };
  const Case cases[] = {
      {"unclean path with query", "/", "GET", "/a//b/../list.json", "q=1&r=<x>",
       "/a/list.json?q=1&r=<x>", "text/html; charset=utf-8",
       "<a href=\"/a/list.json?q=1&amp;r=&lt;x&gt;\">Moved Permanently</a>.\n\n"},
      {"head gets no body", "/", "HEAD", "/./list.json", "v=2", "/list.json?v=2",
       "text/html; charset=utf-8", ""},
      {"other methods are redirected before the method check", "/", "POST", "/./list.json", "",
       "/list.json", "", ""},
      {"non-ascii path is escaped", "/", "GET", "/相册//x", "", "/%E7%9B%B8%E5%86%8C/x",
       "text/html; charset=utf-8", "<a href=\"/%E7%9B%B8%E5%86%8C/x\">Moved Permanently</a>.\n\n"},
      {"space and trailing slash", "/", "GET", "/a b/./", "", "/a%20b/", "text/html; charset=utf-8",
       "<a href=\"/a%20b/\">Moved Permanently</a>.\n\n"},
      {"back to the root", "/", "GET", "/x/..", "", "/", "text/html; charset=utf-8",
       "<a href=\"/\">Moved Permanently</a>.\n\n"},
      {"to the base path, query dropped", "/gallery", "GET", "/gallery/", "a=1", "/gallery",
       "text/html; charset=utf-8", "<a href=\"/gallery\">Moved Permanently</a>.\n\n"},
      {"to the base path with its slash", "/gallery/", "GET", "/gallery", "", "/gallery/",
       "text/html; charset=utf-8", "<a href=\"/gallery/\">Moved Permanently</a>.\n\n"},
      {"to a non-ascii base path", "/相册/", "GET", "/相册", "", "/%E7%9B%B8%E5%86%8C/",
       "text/html; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h(ConfigWithBase(c.base));
    Response resp = Serve(h, MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(resp.status, 301);
    EXPECT_EQ(resp.Get("Location"), c.location);
    EXPECT_EQ(HasHeader(resp, "Content-Type"), *c.contentType != '\0');
    EXPECT_EQ(resp.Get("Content-Type"), c.contentType);
    if (c.body != nullptr) {
      EXPECT_EQ(Body(resp), c.body);
    }
    ExpectSecurityHeaders(resp, false);
  }
}

TEST_F(HandlerTest, PageNonceIsFreshAndMatchesThePolicy) {
  Handler h(ConfigWithBase("/"));
  std::set<std::string> nonces;
  for (int i = 0; i < 3; ++i) {
    Response resp = Serve(h, MakeRequest("GET", "/"));
    ExpectSecurityHeaders(resp, true);
    nonces.insert(PolicyNonce(resp));
  }
  EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(HandlerTest, HealthHasNoCosRecordUnlessTheCheckRuns) {
  struct Case {
    bool check, testMode;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "check " << c.check << " test " << c.testMode);
    config::Config cfg = ConfigWithBase("/");
    cfg.CheckConnection = c.check;
    cfg.TestMode = c.testMode;
    cfg.BucketURL = "http://127.0.0.1:1";  // never contacted
    Handler h(cfg);
    Response resp;
    h.Serve(MakeRequest("GET", "/health"), resp);
    EXPECT_FALSE(resp.deferred);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp).find("\"cos\""), std::string::npos) << Body(resp);
    EXPECT_EQ(Body(resp).rfind("{\"status\":\"ok\",", 0), 0u) << Body(resp);
  }
}

TEST_F(HandlerTest, ClientIsRefusedAfterOneHundredRequestsOfAnyKind) {
  Handler h(ConfigWithBase("/"));
  const char* kClient = "192.0.2.7:5050";
  const Request mix[] = {MakeRequest("GET", "/nope", "", {}, kClient),
                         MakeRequest("POST", "/", "", {}, kClient),
                         MakeRequest("GET", "/./list.json", "", {}, kClient),
                         MakeRequest("GET", "/health", "", {}, kClient)};
  for (int i = 0; i < 100; ++i) {
    Response resp = Serve(h, mix[i % 4]);
    ASSERT_NE(resp.status, 429) << i;
  }
  Response refused = Serve(h, MakeRequest("GET", "/", "", {}, kClient));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(Body(refused), "请求过于频繁，请稍后再试\n");
  EXPECT_EQ(refused.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(HasHeader(refused, "Retry-After"));
  ExpectSecurityHeaders(refused, false);

  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool loopback;
    int want;
  };
  const Case cases[] = {
      {"same host, other port", "192.0.2.7:6060", {}, false, 429},
      {"forged forwarding header from a remote peer",
       "192.0.2.7:6060",
       {{"X-Forwarded-For", "10.9.9.9"}},
       false,
       429},
      {"other host", "192.0.2.8:5050", {}, false, 200},
      {"forwarded through a local proxy",
       "127.0.0.1:40000",
       {{"X-Forwarded-For", "192.0.2.9, 192.0.2.7"}},
       true,
       200},
      {"local proxy forwarding the refused client",
       "127.0.0.1:40001",
       {{"X-Real-IP", "192.0.2.7"}},
       true,
       429},
  };
  // Other machines hold the share key, so that the limiter alone decides.
  auto key = security::LoadOrCreateShareKey(security::ShareKeyPath());
  ASSERT_TRUE(key) << key.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = MakeRequest("GET", "/", "", c.headers, c.remote);
    req.headers.emplace_back("Cookie", "kv_share=" + *key);
    req.peerIsLoopback = c.loopback;
    EXPECT_EQ(Serve(h, req).status, c.want);
  }
}

TEST(MuxCleanPathTest, KeepsOneTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},         {"/", "/"},          {"//", "/"},        {"/a/", "/a/"},
      {"/a//", "/a/"},   {"a", "/a"},         {"/a/./b", "/a/b"}, {"/a/../..", "/"},
      {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}, {"/./", "/"},       {"/list.json", "/list.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MuxCleanPath(c.in), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Pictures of a private bucket

config::Config PrivateConfig(std::string base = "/") {
  config::Config cfg = ConfigWithBase(std::move(base));
  cfg.SecretId = "AKIDexampleSecretId0123456789";
  cfg.SecretKey = "exampleSecretKey+/=0123456789abc";
  cfg.Bucket = "examplebucket-1250000000";
  cfg.Region = "ap-guangzhou";
  cfg.Prefix = "photo/";
  cfg.PrivateBucket = true;
  return cfg;
}

constexpr const char* kBucketOrigin =
    "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com";

TEST_F(HandlerTest, PhotoRedirectsToASignedAddressOfTheKeyAsWritten) {
  struct Case {
    const char* base;
    const char* path;
    const char* query;
    const char* wantPrefix;  // of Location, up to the signature
  };
  // Keys that the refused path elements would refuse reach the bucket unchanged: "etc",
  // "tmp", spaces, Chinese names; so do the processing queries the page asks for.
  const Case cases[] = {
      {"/", "/photo/photo/a.jpg", "", "/photo/a.jpg?q-sign-algorithm=sha1&"},
      {"/", "/photo/photo/a.jpg", "imageMogr2/thumbnail/320x/format/webp/quality/80",
       "/photo/a.jpg?imageMogr2/thumbnail/320x/format/webp/quality/80&q-sign-algorithm=sha1&"},
      {"/", "/photo/photo/a.jpg", "imageMogr2/thumbnail/1280x960%3E/format/jpeg/quality/85",
       "/photo/a.jpg?imageMogr2/thumbnail/1280x960%3E/format/jpeg/quality/85&q-sign"},
      {"/", "/photo/photo/a.jpg", "imageMogr2/thumbnail/1280x960>/format/jpeg/quality/85",
       "/photo/a.jpg?imageMogr2/thumbnail/1280x960%3E/format/jpeg/quality/85&q-sign"},
      {"/", "/photo/photo/2024 旅行/my pic (1).JPG", "",
       "/photo/2024%20%E6%97%85%E8%A1%8C/my%20pic%20%281%29.JPG?q-sign"},
      {"/", "/photo/photo/etc/tmp/x.png", "", "/photo/etc/tmp/x.png?q-sign"},
      {"/", "/photo/photo/a.heic", "imageMogr2/format/jpeg",
       "/photo/a.heic?imageMogr2/format/jpeg&q-sign"},
      {"/", "/photo/photo/a.heic", "imageMogr2/thumbnail/640x/format/jpeg/quality/80",
       "/photo/a.heic?imageMogr2/thumbnail/640x/format/jpeg/quality/80&q-sign"},
      {"/gallery/", "/gallery/photo/photo/a.jpg", "", "/photo/a.jpg?q-sign"},
      {"/gallery", "/gallery/photo/photo/a.jpg", "", "/photo/a.jpg?q-sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path + "?" + c.query);
    Handler h(PrivateConfig(c.base));
    Response resp;
    h.Serve(MakeRequest("GET", c.path, c.query), resp);
    EXPECT_FALSE(resp.deferred);
    EXPECT_EQ(resp.status, 302) << Body(resp);
    std::string location(resp.Get("Location"));
    EXPECT_EQ(location.rfind(std::string(kBucketOrigin) + c.wantPrefix, 0), 0u) << location;
    EXPECT_NE(location.find("&q-signature="), std::string::npos);
    EXPECT_EQ(location.find("exampleSecretKey"), std::string::npos);
    // Cacheable by this browser only, and for less than the 50 minutes the address lives.
    std::string_view cc = resp.Get("Cache-Control");
    ASSERT_EQ(cc.rfind("private, max-age=", 0), 0u) << cc;
    int maxAge = std::stoi(std::string(cc.substr(17)));
    EXPECT_GE(maxAge, 2700);
    EXPECT_LE(maxAge, 3300);
    ExpectSecurityHeaders(resp, false);
  }
}

TEST_F(HandlerTest, PhotoRefusals) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/photo/other/a.jpg", "", 404, "404 page not found\n"},  // outside the prefix
      {"GET", "/photo/", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/dir/", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/a\nb.jpg", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/a.jpg", "response-content-type=text/html", 400, "不支持的图片参数\n"},
      {"GET", "/photo/photo/a.jpg", "acl", 400, "不支持的图片参数\n"},
      // Processing the page never asks for would be billed to the owner all the same.
      {"GET", "/photo/photo/a.jpg", "imageMogr2/thumbnail/99999x99999", 400, "不支持的图片参数\n"},
      {"GET", "/photo/photo/a.jpg", "imageMogr2/thumbnail/500x", 400, "不支持的图片参数\n"},
      {"GET", "/photo/photo/a.jpg", "imageMogr2/thumbnail/640x/format/png/quality/80", 400,
       "不支持的图片参数\n"},
      {"GET", "/photo/photo/a.jpg", "imageMogr2/thumbnail/640x/format/webp/quality/80&acl", 400,
       "不支持的图片参数\n"},
      // Segments the storage address would read as a walk to another key.
      {"GET", "/photo/photo/../secret.jpg", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/a/../../other/b.jpg", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/./a.jpg", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo//a.jpg", "", 404, "404 page not found\n"},
      {"GET", "/photo/photo/a/..", "", 404, "404 page not found\n"},
      {"GET", "/photo//photo/a.jpg", "", 404, "404 page not found\n"},
      {"POST", "/photo/photo/a.jpg", "", 405, "方法不允许\n"},
      {"GET", "/photos/photo/a.jpg", "", 404, "404 page not found\n"},
  };
  Handler h(PrivateConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    Response resp = Serve(h, MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(Body(resp), c.body);
    EXPECT_FALSE(HasHeader(resp, "Location"));
  }
}

TEST_F(HandlerTest, PublicBucketHasNoPhotoRoute) {
  config::Config cfg = PrivateConfig();
  cfg.PrivateBucket = false;
  Handler h(cfg);
  Response resp = Serve(h, MakeRequest("GET", "/photo/photo/a.jpg"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(Body(resp), "404 page not found\n");
}

TEST_F(HandlerTest, ScrollingThroughPicturesTripsNeitherLimiter) {
  Handler h(PrivateConfig());
  const char* kClient = "192.0.2.9:4000";
  // 900 pictures in a row: more than a visitor scrolls through in a minute.
  for (int i = 0; i < 900; ++i) {
    Response resp;
    h.Serve(MakeRequest("GET", "/photo/photo/img_" + std::to_string(i) + ".jpg",
                        "imageMogr2/thumbnail/480x/format/webp/quality/80", {}, kClient),
            resp);
    ASSERT_EQ(resp.status, 302) << "picture " << i << ": " << Body(resp);
  }
  // The pictures did not use up the page's budget.
  for (int i = 0; i < 100; ++i) {
    Response resp = Serve(h, MakeRequest("GET", "/list.json", "", {}, kClient));
    ASSERT_EQ(resp.status, 200) << "request " << i;
  }
  Response refused = Serve(h, MakeRequest("GET", "/list.json", "", {}, kClient));
  EXPECT_EQ(refused.status, 429);
}

TEST_F(HandlerTest, PictureRedirectsHaveALimitOfTheirOwn) {
  Handler h(PrivateConfig());
  const char* kClient = "192.0.2.10:4000";
  int refused = 0;
  // Two thousand in a row come within one or two clock minutes: at least one minute's budget
  // of 1000 runs out, and the refusal is the limiter's answer.
  for (int i = 0; i < 2001; ++i) {
    Response resp;
    h.Serve(MakeRequest("GET", "/photo/photo/a.jpg", "", {}, kClient), resp);
    if (resp.status == 429) {
      ++refused;
      EXPECT_EQ(Body(resp), "请求过于频繁，请稍后再试\n");
    } else {
      ASSERT_EQ(resp.status, 302);
    }
  }
  EXPECT_GE(refused, 1);
  // Another client is not affected.
  Response other;
  h.Serve(MakeRequest("GET", "/photo/photo/a.jpg", "", {}, "192.0.2.11:4000"), other);
  EXPECT_EQ(other.status, 302);
}

TEST_F(HandlerTest, PageOfAPrivateBucketIsToldSo) {
  for (bool isPrivate : {false, true}) {
    SCOPED_TRACE(isPrivate);
    config::Config cfg = PrivateConfig();
    cfg.PrivateBucket = isPrivate;
    Handler h(cfg);
    Response resp = Serve(h, MakeRequest("GET", "/"));
    ASSERT_EQ(resp.status, 200);
    std::string tag = "<script nonce=\"" + PolicyNonce(resp) + "\"" +
                      (isPrivate ? " data-bucket=\"private\">" : ">");
    EXPECT_NE(Body(resp).find(tag), std::string::npos);
    EXPECT_EQ(Body(resp).find("exampleSecretKey"), std::string::npos);
  }
}

TEST_F(HandlerTest, HttpBucketAddressIsAllowedForPicturesWithoutUpgrade) {
  config::Config cfg = PrivateConfig();
  cfg.BucketURL = "http://127.0.0.1:9000";
  Handler h(cfg);
  for (const char* path : {"/", "/list.json", "/photo/photo/a.jpg"}) {
    SCOPED_TRACE(path);
    Response resp = Serve(h, MakeRequest("GET", path));
    std::string_view csp = resp.Get("Content-Security-Policy");
    EXPECT_NE(csp.find("img-src 'self' data: https: http://127.0.0.1:9000; "), std::string::npos)
        << csp;
    EXPECT_EQ(csp.find("upgrade-insecure-requests"), std::string::npos) << csp;
  }
  Response photo = Serve(h, MakeRequest("GET", "/photo/photo/a.jpg"));
  EXPECT_EQ(std::string(photo.Get("Location")).rfind("http://127.0.0.1:9000/photo/a.jpg?", 0), 0u);
}

}  // namespace
}  // namespace kv::server
