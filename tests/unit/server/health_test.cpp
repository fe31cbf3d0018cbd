#include "server/health.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/localtime.hpp"
#include "server/server_test_util.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using testing::Body;
using testing::HasShape;
using testing::HeaderNames;
using testing::MakeRequest;
using testing::RunDeferred;
using testing::WriteFile;

using Headers = std::vector<std::string>;

TEST(MarshalHealthTest, CompactJsonInFieldOrder) {
  struct Case {
    const char* name;
    HealthStatus in;
    const char* want;
  };
  auto base = [](bool dataFile, bool web) {
    HealthStatus h;
    h.Timestamp = "2025-03-01T09:15:02+08:00";
    h.DataFile = dataFile;
    h.WebServer = web;
    return h;
  };
  auto withCos = [&](cos::ConnectionStatus c, std::string status) {
    HealthStatus h = base(true, true);
    h.Status = std::move(status);
    h.COS = std::move(c);
    return h;
  };
  const Case cases[] = {
      {"no cos", base(true, false),
       "{\"status\":\"ok\",\"timestamp\":\"2025-03-01T09:15:02+08:00\",\"service\":\"kel-varda-"
       "album\",\"version\":\"1.0.0\",\"dataFileExists\":true,\"webServer\":false}\n"},
      {"no data file", base(false, true),
       "{\"status\":\"ok\",\"timestamp\":\"2025-03-01T09:15:02+08:00\",\"service\":\"kel-varda-"
       "album\",\"version\":\"1.0.0\",\"dataFileExists\":false,\"webServer\":true}\n"},
      {"cos connected", withCos({true, "", 42, "photos-1250000000", "ap-guangzhou"}, "ok"),
       "{\"status\":\"ok\",\"timestamp\":\"2025-03-01T09:15:02+08:00\",\"service\":\"kel-varda-"
       "album\",\"version\":\"1.0.0\",\"dataFileExists\":true,\"cos\":{\"connected\":true,"
       "\"responseTime\":42,\"bucket\":\"photos-1250000000\",\"region\":\"ap-guangzhou\"},"
       "\"webServer\":true}\n"},
      {"cos failed, no time",
       withCos({false, "COS连接失败: <x> & \"y\"", 0, "b<1>", "r&2"}, "degraded"),
       "{\"status\":\"degraded\",\"timestamp\":\"2025-03-01T09:15:02+08:00\",\"service\":\"kel-"
       "varda-album\",\"version\":\"1.0.0\",\"dataFileExists\":true,\"cos\":{\"connected\":false,"
       "\"errorMessage\":\"COS连接失败: \\u003cx\\u003e \\u0026 "
       "\\\"y\\\"\",\"bucket\":\"b\\u003c1\\u003e\","
       "\"region\":\"r\\u00262\"},\"webServer\":true}\n"},
      {"cos failed with time", withCos({false, "timeout", 5000, "", ""}, "degraded"),
       "{\"status\":\"degraded\",\"timestamp\":\"2025-03-01T09:15:02+08:00\",\"service\":\"kel-"
       "varda-album\",\"version\":\"1.0.0\",\"dataFileExists\":true,\"cos\":{\"connected\":false,"
       "\"errorMessage\":\"timeout\",\"responseTime\":5000,\"bucket\":\"\",\"region\":\"\"},"
       "\"webServer\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalHealth(c.in), c.want);
  }
}

// Takes the text value after `key` (which ends in the opening quotation mark) out of `body`,
// leaving `placeholder` in its place; "" and an unchanged body when the key is missing.
std::string CutText(std::string& body, std::string_view key, std::string_view placeholder) {
  auto start = body.find(key);
  if (start == std::string::npos) return "";
  start += key.size();
  auto end = body.find('"', start);
  if (end == std::string::npos) return "";
  std::string value = body.substr(start, end - start);
  body.replace(start, end - start, placeholder);
  return value;
}

// The record's expected body for a request answered between `before` and `after`; the
// timestamp must be one of the seconds in between.
void ExpectHealthBody(std::string body, std::time_t before, std::time_t after,
                      const std::string& bodyWithoutStamp) {
  std::string stamp = CutText(body, "\"timestamp\":\"", "T");
  bool inRange = false;
  for (std::time_t t = before; t <= after; ++t) inRange |= platform::FormatRFC3339Local(t) == stamp;
  EXPECT_TRUE(inRange) << stamp;
  EXPECT_EQ(body, bodyWithoutStamp);
}

void ExpectHealthHeaders(const Response& resp) {
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(HeaderNames(resp), (Headers{"Content-Type", "Cache-Control"}));
  EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
}

class HandleHealthTest : public kv::testing::TempDirTest {};

TEST_F(HandleHealthTest, RecordWithoutConnectionCheck) {
  enum class Data { kNone, kFile, kDirectory, kDataIsAFile };
  struct Case {
    const char* name;
    const char* zone;
    Data data;
    bool web, check, testMode;
    const char* want;
  };
  const Case cases[] = {
      {"no catalogue", "UTC0", Data::kNone, true, false, false,
       "{\"status\":\"ok\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
       "\"1.0.0\",\"dataFileExists\":false,\"webServer\":true}\n"},
      {"catalogue file", "CST-8", Data::kFile, false, false, false,
       "{\"status\":\"ok\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
       "\"1.0.0\",\"dataFileExists\":true,\"webServer\":false}\n"},
      {"catalogue is a directory", "EST5", Data::kDirectory, true, false, false,
       "{\"status\":\"ok\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
       "\"1.0.0\",\"dataFileExists\":true,\"webServer\":true}\n"},
      {"data is a file", "UTC0", Data::kDataIsAFile, false, false, false,
       "{\"status\":\"ok\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
       "\"1.0.0\",\"dataFileExists\":false,\"webServer\":false}\n"},
      {"check on in test mode", "UTC0", Data::kFile, true, true, true,
       "{\"status\":\"ok\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
       "\"1.0.0\",\"dataFileExists\":true,\"webServer\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::testing::ScopedTimeZone zone(c.zone);
    fs::remove_all("data");
    if (c.data == Data::kFile) WriteFile("data/list.json", "[]");
    if (c.data == Data::kDirectory) fs::create_directories("data/list.json");
    if (c.data == Data::kDataIsAFile) WriteFile("data", "[]");
    config::Config cfg;
    cfg.EnableWebServer = c.web;
    cfg.CheckConnection = c.check;
    cfg.TestMode = c.testMode;
    cfg.BucketURL = "http://127.0.0.1:1";  // never contacted

    HealthFacts facts;
    Response resp;
    std::time_t before = std::time(nullptr);
    HandleHealth(resp, MakeRequest("GET", "/health"), cfg, facts);
    std::time_t after = std::time(nullptr);
    EXPECT_FALSE(resp.deferred);
    ExpectHealthHeaders(resp);
    ExpectHealthBody(Body(resp), before, after, c.want);
  }
}

TEST_F(HandleHealthTest, OnlyLocalPagesMayReadTheRecordAcrossOrigins) {
  // The record names the bucket and each read may cost a signed COS request: a page of
  // another site the user happens to visit must not read it.
  struct Case {
    const char* origin;  // nullptr: no Origin field
    bool allowed;
  };
  const Case cases[] = {
      {nullptr, false},
      {"http://localhost:3000", true},
      {"https://127.0.0.1", true},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    HealthFacts facts;
    Response resp;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("Origin", c.origin);
    HandleHealth(resp, MakeRequest("GET", "/health", "", headers), config::Config{}, facts);
    EXPECT_EQ(resp.status, 200);
    EXPECT_NE(resp.Get("Access-Control-Allow-Origin"), "*");
    if (c.allowed) {
      EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(resp.Get("Access-Control-Allow-Methods"), "GET, HEAD");
      EXPECT_EQ(resp.Get("Access-Control-Allow-Credentials"), "true");
    } else {
      for (const auto& name : HeaderNames(resp))
        EXPECT_EQ(name.rfind("Access-Control-", 0), std::string::npos) << name;
    }
  }
}

TEST_F(HandleHealthTest, TimestampCarriesTheLocalOffset) {
  struct Case {
    const char* zone;
    const char* suffix;
  };
  const Case cases[] = {
      {"UTC0", "Z"}, {"CST-8", "+08:00"}, {"EST5", "-05:00"}, {"IST-5:30", "+05:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    kv::testing::ScopedTimeZone zone(c.zone);
    Response resp;
    HealthFacts facts;
    HandleHealth(resp, MakeRequest("GET", "/health"), config::Config{}, facts);
    std::string body = Body(resp);
    std::string stamp = CutText(body, "\"timestamp\":\"", "T");
    EXPECT_TRUE(HasShape(stamp.substr(0, 19), "0000-00-00T00:00:00")) << stamp;
    EXPECT_EQ(stamp.substr(19), c.suffix);
  }
}

// A loopback port with nothing listening: bound, then closed.
int ClosedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(HandleHealthTest, FactsAreWorkedOutAtMostOnceASecond) {
  kv::testing::ScopedTimeZone zone("UTC0");
  HealthFacts facts;
  const std::time_t t = 1714564800;  // 2024-05-01T12:00:00Z
  WriteFile("data/list.json", "[]");
  auto first = facts.At(t, 5000);
  EXPECT_EQ(first.timestamp, "2024-05-01T12:00:00Z");
  EXPECT_TRUE(first.dataFile);
  std::filesystem::remove("data/list.json");
  // Within the second the look-up is not made again.
  EXPECT_TRUE(facts.At(t, 5999).dataFile);
  auto later = facts.At(t + 1, 6000);
  EXPECT_FALSE(later.dataFile);
  EXPECT_EQ(later.timestamp, "2024-05-01T12:00:01Z");
}

TEST_F(HandleHealthTest, RecordIsSharedWithinASecondAndFollowsTheFacts) {
  kv::testing::ScopedTimeZone zone("UTC0");
  HealthFacts facts;
  const std::time_t t = 1714564800;  // 2024-05-01T12:00:00Z
  WriteFile("data/list.json", "[]");
  auto record = [](const char* at, bool data, bool web) {
    HealthStatus h;
    h.Timestamp = at;
    h.DataFile = data;
    h.WebServer = web;
    return MarshalHealth(h);
  };
  auto first = facts.Record(t, 5000, true);
  EXPECT_EQ(*first, record("2024-05-01T12:00:00Z", true, true));
  EXPECT_EQ(facts.Record(t, 5500, true), first);  // the same bytes, not a copy
  EXPECT_EQ(*facts.Record(t, 5500, false), record("2024-05-01T12:00:00Z", true, false));
  std::filesystem::remove("data/list.json");
  // Another thread takes the shared record: the same as this one's within the second.
  std::shared_ptr<const std::string> other;
  std::thread([&] { other = facts.Record(t, 5600, true); }).join();
  EXPECT_EQ(*other, record("2024-05-01T12:00:00Z", true, true));
  // A second after the look-up the catalogue is looked up again, on every thread.
  EXPECT_EQ(*facts.Record(t, 6000, true), record("2024-05-01T12:00:00Z", false, true));
  std::thread([&] { other = facts.Record(t, 6100, true); }).join();
  EXPECT_EQ(*other, record("2024-05-01T12:00:00Z", false, true));
  EXPECT_EQ(*facts.Record(t + 1, 6200, true), record("2024-05-01T12:00:01Z", false, true));
  // Another server's facts are its own.
  WriteFile("data/list.json", "[]");
  HealthFacts fresh;
  EXPECT_EQ(*fresh.Record(t + 1, 6200, true), record("2024-05-01T12:00:01Z", true, true));
}

TEST_F(HandleHealthTest, FailedConnectionCheckDegradesTheRecord) {
  kv::testing::ScopedTimeZone zone("UTC0");
  const int port = ClosedLoopbackPort();
  config::Config cfg;
  cfg.EnableWebServer = true;
  cfg.CheckConnection = true;
  cfg.Bucket = "photos-1250000000";
  cfg.Region = "ap-guangzhou";
  cfg.SecretId = "id";
  cfg.SecretKey = "key";
  cfg.BucketURL = "http://127.0.0.1:" + std::to_string(port);

  Response resp;
  HealthFacts facts;
  std::time_t before = std::time(nullptr);
  HandleHealth(resp, MakeRequest("GET", "/health"), cfg, facts);
  ASSERT_TRUE(resp.deferred) << "the COS check must not run on the I/O thread";
  EXPECT_EQ(Body(resp), "");
  RunDeferred(resp);
  std::time_t after = std::time(nullptr);
  ExpectHealthHeaders(resp);

  // The failure text and the time taken are the client's; the rest is fixed.
  std::string body = Body(resp);
  std::string message = CutText(body, "\"errorMessage\":\"", "E");
  std::string prefix = "COS连接失败: HEAD http://127.0.0.1:" + std::to_string(port) + "/: ";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix);
  EXPECT_GT(message.size(), prefix.size());
  // A response time is present only when it is not zero.
  if (auto at = body.find(",\"responseTime\":"); at != std::string::npos) {
    auto digits = at + 16;
    auto end = body.find_first_not_of("0123456789", digits);
    ASSERT_NE(end, std::string::npos);
    EXPECT_GT(end, digits);
    EXPECT_NE(body[digits], '0') << body;
    body.erase(at, end - at);
  }
  ExpectHealthBody(
      body, before, after,
      "{\"status\":\"degraded\",\"timestamp\":\"T\",\"service\":\"kel-varda-album\",\"version\":"
      "\"1.0.0\",\"dataFileExists\":false,\"cos\":{\"connected\":false,\"errorMessage\":\"E\","
      "\"bucket\":\"photos-1250000000\",\"region\":\"ap-guangzhou\"},\"webServer\":true}\n");
}

// Polls until `done` holds; false after a generous deadline.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SharedCheckTest, RequestsDuringARunningCheckShareItsResult) {
  SharedCheck shared;
  std::atomic<int> calls{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto check = [&] {
    int n = ++calls;
    if (n == 1) open.wait();
    cos::ConnectionStatus st;
    st.ErrorMessage = "check " + std::to_string(n);
    return st;
  };

  constexpr int kRequests = 5;
  std::vector<std::string> got(kRequests);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { got[0] = shared.Run(check).ErrorMessage; });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  for (int i = 1; i < kRequests; ++i) {
    threads.emplace_back([&, i] { got[i] = shared.Run(check).ErrorMessage; });
  }
  const bool allWaiting = eventually([&] { return shared.Waiting() == kRequests - 1; });
  gate.set_value();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allWaiting);

  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got, std::vector<std::string>(kRequests, "check 1"));
  EXPECT_EQ(shared.Waiting(), 0u);
  // Once the check is over, the next request checks afresh.
  EXPECT_EQ(shared.Run(check).ErrorMessage, "check 2");
}

TEST(SharedCheckTest, RequestsQueuedBeforeTheCheckRanShareItToo) {
  SharedCheck shared;
  int calls = 0;
  auto check = [&] {
    cos::ConnectionStatus st;
    st.ErrorMessage = "check " + std::to_string(++calls);
    return st;
  };
  // Three requests arrive before any reaches a worker; the last to arrive runs first.
  auto a = shared.Join();
  auto b = shared.Join();
  auto c = shared.Join();
  EXPECT_EQ(shared.Run(c, check).ErrorMessage, "check 1");
  EXPECT_EQ(shared.Run(a, check).ErrorMessage, "check 1");
  EXPECT_EQ(shared.Run(b, check).ErrorMessage, "check 1");
  // A request arriving after the result was in opens a new check.
  auto d = shared.Join();
  EXPECT_NE(d, a);
  EXPECT_EQ(shared.Run(d, check).ErrorMessage, "check 2");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kv::server
