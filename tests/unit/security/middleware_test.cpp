#include "security/middleware.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv::security {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// ---------------------------------------------------------------------------------------------
// Nonce and security headers

TEST(GenerateNonceTest, IsPaddedUrlSafeBase64OfSixteenBytesAndFreshEachTime) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 300; ++i) {
    std::string n = generateNonce();
    SCOPED_TRACE(n);
    ASSERT_EQ(n.size(), 24u);
    EXPECT_EQ(n.substr(22), "==");
    for (char c : n.substr(0, 22)) {
      ASSERT_NE(kUrlSafeAlphabet.find(c), std::string_view::npos) << "character " << c;
      used.insert(c);
    }
    // The 22nd character carries only the last byte's two high bits; its low four bits are 0.
    EXPECT_NE(std::string_view("AQgw").find(n[21]), std::string_view::npos);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 300u);
  // 300 random nonces use every character of the alphabet, "-" and "_" included, and no other.
  EXPECT_EQ(used.size(), 64u);
}

TEST(SecurityHeaderValuesTest, AllHeadersInOrderWithTheNonceInThePolicy) {
  auto headers = SecurityHeaderValues("Nonce-1_x==");
  std::vector<std::pair<std::string, std::string>> got(headers.begin(), headers.end());
  std::vector<std::pair<std::string, std::string>> want = {
      {"X-Content-Security-Nonce", "Nonce-1_x=="},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: https:; script-src 'self' 'nonce-Nonce-1_x=='; "
       "style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; object-src "
       "'none'; base-uri 'self'; form-action 'self'; upgrade-insecure-requests"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy",
       "geolocation=(), microphone=(), camera=(), payment=(), usb=(), magnetometer=(), "
       "gyroscope=(), accelerometer=()"},
  };
  EXPECT_EQ(got, want);
}

TEST(SecurityHeaderValuesTest, PlainHttpPictureOriginIsNamedAndNotUpgraded) {
  auto headers = SecurityHeaderValues("N==", "http://127.0.0.1:9000");
  ASSERT_EQ(headers[4].first, "Content-Security-Policy");
  EXPECT_EQ(headers[4].second,
            "default-src 'self'; img-src 'self' data: https: http://127.0.0.1:9000; script-src "
            "'self' 'nonce-N=='; style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src "
            "'self'; object-src 'none'; base-uri 'self'; form-action 'self'");
}

TEST(SecurityHeaderValuesTest, PageAskedForByANonLoopbackNameIsNotUpgraded) {
  auto headers = SecurityHeaderValues("N==", "", true);
  ASSERT_EQ(headers[4].first, "Content-Security-Policy");
  EXPECT_EQ(headers[4].second,
            "default-src 'self'; img-src 'self' data: https:; script-src 'self' 'nonce-N=='; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self'; font-src 'self'; object-src "
            "'none'; base-uri 'self'; form-action 'self'");
}

// ---------------------------------------------------------------------------------------------
// Path operations

TEST(ValidatePathTest, RequestMustLieUnderTheBaseAndHoldNoRefusedElement) {
  struct Case {
    const char* base;
    const char* req;
    bool want;
  };
  const Case cases[] = {
      {"/", "/", true},
      {"/", "/list.json", true},
      {"/", "/health", true},
      {"/", "/etc/passwd", false},
      {"/", "/tmp", false},
      {"/", "/usr/x", false},
      {"/", "/a/~/b", false},
      {"/", "/bin", false},
      {"/", "/var/log", false},
      {"/", "/x/$HOME", false},
      {"/", "/%HOME/x", false},
      {"/", "/a/../etc", false},  // cleaned to /etc first
      // Whole elements only, case-sensitive.
      {"/", "/etc2", true},
      {"/", "/ETC", true},
      {"/", "/a~b", true},
      {"/", "/~x", true},
      {"/", "/$HOMEx", true},
      {"/", "/bin.json", true},
      {"/gallery", "/gallery", true},
      {"/gallery", "/gallery/health", true},
      {"/gallery", "/gallerylist.json", true},  // a text prefix, not an element prefix
      {"/gallery/", "/gallery/list.json", true},
      {"/gallery", "/health", false},
      {"/gallery", "/", false},
      {"/gallery", "/gallery/../health", false},
      {"/gallery", "/gallery/tmp", false},
      // A base holding a refused element refuses everything under it.
      {"/var/pics", "/var/pics", false},
      {"/var/pics", "/var/pics/list.json", false},
      {"/tmp/pics", "/tmp/pics/health", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " | " + c.req);
    EXPECT_EQ(ValidatePath(c.base, c.req), c.want);
  }
}

TEST(IsAllowedPathTest, MapsRequestsUnderTheBaseToTheServedPaths) {
  static constexpr std::string_view kServedList[] = {"/list.json", "/health", "/made-up.js"};
  const std::span<const std::string_view> kServed(kServedList);
  struct Case {
    const char* base;
    const char* req;
    const char* want;  // "" when refused
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"/", "/list.json", "/list.json"},
      {"/", "/list.json/", "/list.json"},
      {"/", "/health", "/health"},
      {"/", "/made-up.js", "/made-up.js"},
      {"/", "//health", "/health"},
      {"/", "/./list.json", "/list.json"},
      {"/", "/a/../health", "/health"},
      {"/", "list.json", "/list.json"},
      {"/", "/index.html", ""},
      {"/", "/List.json", ""},
      {"/", "/list.json.bak", ""},
      {"/", "/health/x", ""},
      {"/", "/etc2", ""},
      {"/", "/etc/passwd", ""},
      {"/", "/tmp", ""},
      {"/", "/usr/x", ""},
      {"/", "/a/~/b", ""},
      {"/gallery", "/gallery", "/"},
      {"/gallery", "/gallery/", "/"},
      {"/gallery", "/gallery/list.json", "/list.json"},
      {"/gallery", "/gallery/health", "/health"},
      {"/gallery", "/gallerylist.json", "/list.json"},
      {"/gallery", "/galleryhealth", "/health"},
      {"/gallery", "/gallery//list.json", "/list.json"},
      {"/gallery", "/health", ""},
      {"/gallery", "/list.json", ""},
      {"/gallery", "/", ""},
      {"/gallery", "/gallery2", ""},
      {"/gallery", "/gallery/x/list.json", ""},
      {"/gallery/", "/gallery/", "/"},
      {"/gallery/", "/gallery", "/"},
      {"/gallery/", "/gallery/list.json", "/list.json"},
      {"/gallery/", "/gallery/made-up.js", "/made-up.js"},
      {"/gallery/", "/gallerylist.json", "/list.json"},
      {"/gallery/", "/list.json", ""},
      {"/a/b", "/a/b/health", "/health"},
      {"/a/b", "/a/health", ""},
      {"/var/pics", "/var/pics", ""},
      {"/var/pics", "/var/pics/list.json", ""},
      {"/var/pics", "/var/pics/health", ""},
      {"/var/pics", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " | " + c.req);
    auto [path, ok] = IsAllowedPath(c.base, c.req, kServed);
    EXPECT_EQ(path, c.want);
    EXPECT_EQ(ok, std::string_view(c.want) != "");
  }
}

// ---------------------------------------------------------------------------------------------
// Client address

TEST(GetClientIPTest, ForwardingHeadersOnlyFromALoopbackPeer) {
  struct Case {
    const char* name;
    const char* forwardedFor;
    const char* realIP;
    const char* remote;
    bool loopback;
    const char* want;
  };
  const Case cases[] = {
      {"first forwarded entry", "10.0.0.1, 10.0.0.2", "", "127.0.0.1:5000", true, "10.0.0.1"},
      {"forwarded trimmed", " \t10.0.0.3 ", "", "127.0.0.1:5000", true, "10.0.0.3"},
      {"forwarded beats real ip", "10.0.0.1", "10.0.0.9", "127.0.0.1:5000", true, "10.0.0.1"},
      {"real ip trimmed", "", "  10.0.0.9  ", "127.0.0.1:5000", true, "10.0.0.9"},
      {"forwarded empty first entry", " , 10.0.0.2", "10.0.0.9", "127.0.0.1:5000", true, ""},
      {"forwarded blank", "   ", "10.0.0.9", "127.0.0.1:5000", true, ""},
      {"loopback peer without headers", "", "", "127.0.0.1:5000", true, "127.0.0.1"},
      {"untrusted peer forwarded", "10.0.0.1", "10.0.0.9", "203.0.113.5:4000", false,
       "203.0.113.5"},
      {"untrusted peer real ip", "", "10.0.0.9", "203.0.113.5:4000", false, "203.0.113.5"},
      {"ipv6 peer", "", "", "[2001:db8::1]:8080", false, "[2001:db8::1]"},
      {"ipv6 loopback", "", "", "[::1]:8080", true, "[::1]"},
      {"no port", "", "", "192.0.2.7", false, "192.0.2.7"},
      {"empty remote", "", "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getClientIP(c.forwardedFor, c.realIP, c.remote, c.loopback), c.want);
  }
}

TEST(GetClientIPTest, ForwardedKeysAreCutToSixtyFourBytes) {
  const std::string huge(std::size_t{60} * 1024, 'x');
  const std::string cut(kMaxClientKey, 'x');
  const std::string exact(kMaxClientKey, 'y');
  struct Case {
    const char* name;
    std::string forwardedFor;
    std::string realIP;
    std::string want;
  } cases[] = {
      {"huge forwarded entry", huge, "", cut},
      {"huge entry before a comma", huge + ", 10.0.0.2", "", cut},
      {"huge real ip", "", "  " + huge, cut},
      {"exactly the limit", exact, "", exact},
      {"cut after trimming", "   " + exact + "z ", "", exact},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getClientIP(c.forwardedFor, c.realIP, "127.0.0.1:5000", true), c.want);
  }
}

// ---------------------------------------------------------------------------------------------
// Rate limiter, on a fake clock

constexpr long kLimit = 100;
constexpr auto kWindow = minutes(1);
const Clock::time_point kT0 = Clock::time_point{} + hours(1000);

TEST(RateLimiterTest, AdmitsOneHundredInARowThenRefuses) {
  RateLimiter rl;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rl.AllowRequest("a", kLimit, kWindow, kT0 + milliseconds(10 * i))) << i;
  }
  EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, kT0 + seconds(1)));
  EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, kT0 + seconds(2)));
  // Clients are counted apart.
  EXPECT_TRUE(rl.AllowRequest("b", kLimit, kWindow, kT0 + seconds(2)));
  EXPECT_EQ(rl.size(), 2u);
}

TEST(RateLimiterTest, RestartsOnlyAfterAWindowWithoutAdmittedRequests) {
  RateLimiter rl;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rl.AllowRequest("a", kLimit, kWindow, kT0));
  const Clock::time_point lastAdmitted = kT0;
  // Refused requests do not move the start of the gap.
  for (auto at : {seconds(1), seconds(30), seconds(59), seconds(60)}) {
    SCOPED_TRACE(at.count());
    EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, lastAdmitted + at));
  }
  // Exactly one window is not more than the window.
  const Clock::time_point restart = lastAdmitted + kWindow + nanoseconds(1);
  EXPECT_TRUE(rl.AllowRequest("a", kLimit, kWindow, restart));
  // The restarting request counted as the first of a new run.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(rl.AllowRequest("a", kLimit, kWindow, restart)) << i;
  EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, restart));
}

TEST(RateLimiterTest, ARequestEveryFiftyNineSecondsNeverRestartsTheCount) {
  RateLimiter rl;
  Clock::time_point t = kT0;
  for (int i = 0; i < 100; ++i, t += seconds(59)) {
    ASSERT_TRUE(rl.AllowRequest("a", kLimit, kWindow, t)) << i;
  }
  const Clock::time_point lastAdmitted = t - seconds(59);
  EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, lastAdmitted + seconds(59)));
  EXPECT_TRUE(rl.AllowRequest("a", kLimit, kWindow, lastAdmitted + seconds(118)));
  // Back at 1: 99 more at the same cadence, then refused again.
  t = lastAdmitted + seconds(118);
  for (int i = 1; i < 100; ++i) {
    t += seconds(59);
    ASSERT_TRUE(rl.AllowRequest("a", kLimit, kWindow, t)) << i;
  }
  EXPECT_FALSE(rl.AllowRequest("a", kLimit, kWindow, t + seconds(59)));
}

// The clean-up is only visible in decisions when the window is longer than the five-minute
// expiry, so these use a ten-minute window and a limit of 1: an entry that survives refuses,
// an entry that was removed starts afresh.
constexpr auto kLongWindow = minutes(10);

TEST(RateLimiterTest, BeyondOneHundredClientsIdleEntriesExpireAfterFiveMinutes) {
  RateLimiter rl;
  const Clock::time_point t = kT0 + hours(1);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(
        rl.AllowRequest("old" + std::to_string(i), 1, kLongWindow, t - minutes(5) - seconds(1)));
  }
  for (int i = 0; i < 51; ++i) {
    ASSERT_TRUE(rl.AllowRequest("edge" + std::to_string(i), 1, kLongWindow, t - minutes(5)));
  }
  ASSERT_EQ(rl.size(), 101u);

  // Idle more than five minutes: gone, so admitted as new clients.
  EXPECT_TRUE(rl.AllowRequest("old0", 1, kLongWindow, t));
  EXPECT_EQ(rl.size(), 52u);  // 51 edge entries and old0 again
  EXPECT_TRUE(rl.AllowRequest("old1", 1, kLongWindow, t));
  // Idle exactly five minutes: kept, and still at its limit.
  EXPECT_FALSE(rl.AllowRequest("edge0", 1, kLongWindow, t));
  EXPECT_EQ(rl.size(), 53u);
}

TEST(RateLimiterTest, EntryExpiringJustAfterASweepStillCountsAsNew) {
  RateLimiter rl;
  const Clock::time_point t = kT0 + hours(1);
  ASSERT_TRUE(rl.AllowRequest("x", 1, kLongWindow, t - minutes(5) + milliseconds(500)));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rl.AllowRequest("c" + std::to_string(i), 1, kLongWindow, t));
  }
  // Above 100 clients: this request sweeps, and x, idle 4:59.5, stays.
  ASSERT_TRUE(rl.AllowRequest("y", 1, kLongWindow, t));
  EXPECT_FALSE(rl.AllowRequest("x", 1, kLongWindow, t + milliseconds(400)));
  // 0.7 s later x has been idle for more than five minutes: it must behave as a new client.
  EXPECT_TRUE(rl.AllowRequest("x", 1, kLongWindow, t + milliseconds(700)));
}

TEST(RateLimiterTest, EntriesSurviveWhileOneHundredOrFewerClientsAreKnown) {
  RateLimiter rl;
  const Clock::time_point t = kT0 + hours(1);
  ASSERT_TRUE(rl.AllowRequest("keep", 1, kLongWindow, t - minutes(9)));
  for (int i = 0; i < 99; ++i) {
    ASSERT_TRUE(rl.AllowRequest("s" + std::to_string(i), 1, kLongWindow, t - minutes(9)));
  }
  // 100 known, so no clean-up: "keep" (idle 9 minutes, inside its window) stays refused.
  EXPECT_FALSE(rl.AllowRequest("keep", 1, kLongWindow, t));
  EXPECT_EQ(rl.size(), 100u);
}

// The amortised clean-up must not change any decision: clients s0..s99 expire while
// the table briefly holds more than 100 entries, then "c" returns within its long window
// when only a handful of clients are left and no clean-up would run.
TEST(RateLimiterTest, AmortisedCleanupKeepsEveryDecision) {
  RateLimiter rl;
  const Clock::time_point t0 = kT0 + hours(1);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(rl.AllowRequest("s" + std::to_string(i), 1, kLongWindow, t0));
  }
  ASSERT_TRUE(rl.AllowRequest("c", 1, kLongWindow, t0 + minutes(2)));
  // 101 known: this request cleans up, and nothing has expired yet.
  ASSERT_TRUE(rl.AllowRequest("p", 1, kLongWindow, t0 + minutes(5) - milliseconds(500)));
  // 0.7 s later the 100 "s" clients have expired; the clean-up leaves c, p and q.
  ASSERT_TRUE(rl.AllowRequest("q", 1, kLongWindow, t0 + minutes(5) + milliseconds(200)));
  // With three clients known nothing more is removed: c, idle 5:01 but inside its
  // ten-minute window and at its limit, is refused.
  EXPECT_FALSE(rl.AllowRequest("c", 1, kLongWindow, t0 + minutes(7) + seconds(1)));
}

TEST(RateLimiterTest, SteadyStreamOfNewClientsKeepsTheTableBounded) {
  RateLimiter rl;
  // One new client every 100 ms for ten minutes: 6000 clients, of which those of the last
  // five minutes (3000) may still be known.
  constexpr auto kStep = milliseconds(100);
  constexpr std::size_t kPerFiveMinutesAndTwoSeconds = std::size_t{5 * 60 + 2} * 10;
  std::size_t largest = 0;
  Clock::time_point t = kT0;
  for (int i = 0; i < 6000; ++i, t += kStep) {
    ASSERT_TRUE(rl.AllowRequest("n" + std::to_string(i), kLimit, kWindow, t));
    largest = std::max(largest, rl.size());
  }
  EXPECT_LE(largest, kPerFiveMinutesAndTwoSeconds);
  EXPECT_LE(rl.size(), kPerFiveMinutesAndTwoSeconds);
}

TEST(RateLimiterTest, PastItsCapTheLeastRecentlySeenClientIsForgotten) {
  RateLimiter rl(3);
  // Limit 1: a remembered client is refused, a forgotten one is admitted as new.
  Clock::time_point t = kT0;
  auto tick = [&t] { return t += milliseconds(1); };
  for (const char* c : {"a", "b", "c"}) ASSERT_TRUE(rl.AllowRequest(c, 1, kLongWindow, tick()));
  // A refused request counts as being seen too: "a" moves ahead of "b" and "c".
  EXPECT_FALSE(rl.AllowRequest("a", 1, kLongWindow, tick()));
  EXPECT_TRUE(rl.AllowRequest("d", 1, kLongWindow, tick()));  // forgets b
  EXPECT_EQ(rl.size(), 3U);
  EXPECT_FALSE(rl.AllowRequest("c", 1, kLongWindow, tick()));
  EXPECT_FALSE(rl.AllowRequest("a", 1, kLongWindow, tick()));
  EXPECT_TRUE(rl.AllowRequest("b", 1, kLongWindow, tick()));  // new again; forgets d
  EXPECT_TRUE(rl.AllowRequest("d", 1, kLongWindow, tick()));  // new again; forgets c
  EXPECT_FALSE(rl.AllowRequest("a", 1, kLongWindow, tick()));
  EXPECT_FALSE(rl.AllowRequest("b", 1, kLongWindow, tick()));
  EXPECT_EQ(rl.size(), 3U);
}

TEST(RateLimiterTest, TableHoldsAtMostOneHundredThousandClients) {
  RateLimiter rl;
  // All at once, so none has expired: only the cap can keep the table small.
  for (int i = 0; i < 100'500; ++i) {
    ASSERT_TRUE(rl.AllowRequest("c" + std::to_string(i), kLimit, kWindow, kT0));
  }
  EXPECT_EQ(rl.size(), 100'000U);
  // The newest are the ones kept.
  for (int i = 0; i < kLimit - 1; ++i)
    ASSERT_TRUE(rl.AllowRequest("c100499", kLimit, kWindow, kT0));
  EXPECT_FALSE(rl.AllowRequest("c100499", kLimit, kWindow, kT0));
}

TEST(RateLimiterTest, ConcurrentRequestsOfOneClientAdmitExactlyTheLimit) {
  RateLimiter rl;
  std::atomic<int> admitted{0};
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        if (rl.AllowRequest("shared", kLimit, kWindow, kT0)) ++admitted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 100);
}

}  // namespace
}  // namespace kv::security
