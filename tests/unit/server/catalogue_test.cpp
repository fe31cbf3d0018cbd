#include "server/catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "server/compress.hpp"
#include "server/server_test_util.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadDescriptor;
using testing::Body;
using testing::Gunzip;
using testing::HasHeader;
using testing::HasShape;
using testing::HeaderNames;
using testing::LogMessages;
using testing::MakeRequest;
using testing::RunDeferred;
using testing::WriteFile;

using Headers = std::vector<std::string>;

class HandleJSONTest : public kv::testing::TempDirTest {
 protected:
  Response Serve(const Request& req) {
    Response resp;
    HandleJSON(resp, req, m_cfg, m_cache);
    RunDeferred(resp);
    return resp;
  }
  Response Get(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Serve(MakeRequest("GET", "/list.json", "", std::move(headers)));
  }

  config::Config m_cfg;
  CatalogueCache m_cache;
};

void ExpectPlainError(const Response& resp, int status, const std::string& body) {
  EXPECT_EQ(resp.status, status);
  EXPECT_EQ(Body(resp), body);
  EXPECT_EQ(HeaderNames(resp), (Headers{"Content-Type", "X-Content-Type-Options"}));
  EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(HandleJSONTest, MissingCatalogueIs404WithTheJsonMessageAsPlainText) {
  ::testing::internal::CaptureStderr();
  Response resp = Get();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ExpectPlainError(resp, 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}\n");
}

TEST_F(HandleJSONTest, UnreadableOrMalformedCatalogueIs500WithALogLine) {
  constexpr const char* kDirectory = "<directory>";
  constexpr const char* kDataIsAFile = "<data is a file>";
  struct Case {
    const char* name;
    const char* content;
    const char* body;
    const char* log;
  };
  const Case cases[] = {
      {"directory", kDirectory, "{\"error\": \"数据文件读取失败\"}\n",
       "读取JSON文件失败: read data/list.json: Is a directory"},
      // Not "missing": the look-up fails with another error, so the read is tried.
      {"data is a file", kDataIsAFile, "{\"error\": \"数据文件读取失败\"}\n",
       "读取JSON文件失败: open data/list.json: Not a directory"},
      {"truncated", "[{\"url\": \"https://x/a.jpg\"", "{\"error\": \"数据文件格式错误\"}\n",
       "JSON数据格式无效"},
      {"empty file", "", "{\"error\": \"数据文件格式错误\"}\n", "JSON数据格式无效"},
      {"two values", "[] []", "{\"error\": \"数据文件格式错误\"}\n", "JSON数据格式无效"},
      {"trailing text", "{} x", "{\"error\": \"数据文件格式错误\"}\n", "JSON数据格式无效"},
      {"single quotes", "['a']", "{\"error\": \"数据文件格式错误\"}\n", "JSON数据格式无效"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      fs::remove_all("data");
      if (c.content == kDirectory) {
        fs::create_directories("data/list.json");
      } else if (c.content == kDataIsAFile) {
        WriteFile("data", "[]");
      } else {
        WriteFile("data/list.json", c.content);
      }
      ::testing::internal::CaptureStderr();
      Response resp = Serve(MakeRequest(method, "/list.json"));
      EXPECT_EQ(LogMessages(::testing::internal::GetCapturedStderr()),
                std::vector<std::string>{c.log});
      ExpectPlainError(resp, 500, c.body);
    }
  }
}

// The handler's two answers follow the kind of the failure, not its wording.
TEST_F(HandleJSONTest, LoadingTellsAMalformedCatalogueFromAnUnreadableOne) {
  WriteFile("data/list.json", "[1,");
  auto broken = LoadCatalogueVersion("data/list.json", 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "JSON数据格式无效");
  EXPECT_EQ(broken.error().kind, ErrorKind::kMalformed);

  fs::remove("data/list.json");
  fs::create_directories("data/list.json");
  auto unreadable = LoadCatalogueVersion("data/list.json", 0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "读取JSON文件失败: read data/list.json: Is a directory");
  EXPECT_EQ(unreadable.error().kind, ErrorKind::kOther);
}

TEST_F(HandleJSONTest, WellFormedCatalogueIsServedByteForByte) {
  // Laid out as the generator writes a catalogue, with bytes JSON and HTML would escape.
  constexpr const char* kWritten =
      "[\n  {\n    \"url\": \"https://b.example/相册/a&b<c>.jpg\",\n    \"name\": \"a&b<c>.jpg\"\n"
      "  }\n]";
  const char* contents[] = {
      "[]", "{\"files\": [1, 2]}", " [1] \n", "\"just text\"", "null", kWritten,
  };
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    WriteFile("data/list.json", content);
    ::testing::internal::CaptureStderr();
    Response resp = Get();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp), content);
    EXPECT_EQ(HeaderNames(resp),
              (Headers{"Content-Type", "Cache-Control", "Vary", "ETag", "Last-Modified"}));
    EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(resp.Get("Cache-Control"), "public, max-age=300");
    EXPECT_EQ(resp.Get("Vary"), "Accept-Encoding");
  }
}

TEST_F(HandleJSONTest, CrossOriginHeadersOnlyForLocalOrigins) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"http://localhost:8080", true},
      {"https://localhost:3000", true},
      {"http://127.0.0.1", true},
      {"https://127.0.0.1:9999", true},
      {"http://localhost.evil.com", false},
      {"https://localhost.evil.com:8080", false},
      {"http://evil-localhost", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://127.0.0.10", false},
      {"http://LOCALHOST", false},
      {"http://[::1]:8080", false},
      {"http://localhost:80x", false},
      {"http://localhost/", false},
      {"localhost", false},
      {"null", false},
      {"https://example.com", false},
  };
  WriteFile("data/list.json", "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(isAllowedOrigin(c.origin), c.allowed);
    ::testing::internal::CaptureStderr();
    Response resp = Get({{"Origin", c.origin}});
    auto logs = LogMessages(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp), "[]");
    if (c.allowed) {
      EXPECT_EQ(HeaderNames(resp),
                (Headers{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                         "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
                         "Access-Control-Max-Age", "Content-Type", "Cache-Control", "Vary", "ETag",
                         "Last-Modified"}));
      EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(resp.Get("Access-Control-Allow-Methods"), "GET, HEAD");
      EXPECT_EQ(resp.Get("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(resp.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(resp.Get("Access-Control-Max-Age"), "86400");
      EXPECT_TRUE(logs.empty());
    } else {
      EXPECT_EQ(HeaderNames(resp),
                (Headers{"Content-Type", "Cache-Control", "Vary", "ETag", "Last-Modified"}));
      EXPECT_EQ(logs, std::vector<std::string>{std::string("可疑跨域访问尝试 - Origin: ") +
                                               c.origin + ", IP: 192.0.2.7:5050"});
    }
  }
  // An origin made to forge log lines or fill the log is written cut short and escaped.
  for (const std::string& origin :
       {std::string("http://evil.example\n2026/01/01 00:00:00 Daemon 已停止"),
        std::string(std::size_t{64} * 1024, 'o')}) {
    ::testing::internal::CaptureStderr();
    Get({{"Origin", origin}});
    std::string captured = ::testing::internal::GetCapturedStderr();
    auto logs = LogMessages(captured);
    ASSERT_EQ(logs.size(), 1u) << captured.substr(0, 300);
    EXPECT_EQ(logs[0],
              "可疑跨域访问尝试 - Origin: " + platform::ForLog(origin) + ", IP: 192.0.2.7:5050");
    EXPECT_LE(platform::ForLog(origin).size(), 200u);
  }

  // An empty Origin header is no cross-origin request at all.
  ::testing::internal::CaptureStderr();
  Response resp = Get({{"Origin", ""}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(HeaderNames(resp),
            (Headers{"Content-Type", "Cache-Control", "Vary", "ETag", "Last-Modified"}));
  EXPECT_TRUE(isAllowedOrigin(""));
}

TEST_F(HandleJSONTest, ServesEachNewVersionOfTheFile) {
  const fs::path file = "data/list.json";
  auto newMtime = [&] {
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  };

  WriteFile(file, "[1]");
  EXPECT_EQ(Body(Get()), "[1]");

  // Unchanged: answered at once from the kept bytes.
  {
    Response resp;
    HandleJSON(resp, MakeRequest("GET", "/list.json"), m_cfg, m_cache);
    EXPECT_FALSE(resp.deferred);
    EXPECT_EQ(Body(resp), "[1]");
  }

  ASSERT_TRUE(platform::ReplaceFileAtomic(file.string(), "[2]"));
  EXPECT_EQ(Body(Get()), "[2]") << "atomically replaced";

  WriteFile(file, "[3]");  // same inode, same size
  newMtime();
  EXPECT_EQ(Body(Get()), "[3]") << "rewritten in place";

  WriteFile(file, "[3,");
  newMtime();
  ::testing::internal::CaptureStderr();
  Response broken = Get();
  ::testing::internal::GetCapturedStderr();
  ExpectPlainError(broken, 500, "{\"error\": \"数据文件格式错误\"}\n");

  fs::remove(file);
  ExpectPlainError(Get(), 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}\n");
}

// A catalogue large enough that compression shows, with the repetition real ones have.
std::string SampleCatalogue(int records) {
  std::string out = "[";
  for (int i = 0; i < records; ++i) {
    out += fmt::format(
        "{}\n  {{\n    \"url\": \"https://b-1250000000.cos.ap-guangzhou.myqcloud.com/photo/{:02}/"
        "img_{:06}.jpg\",\n    \"name\": \"img_{:06}.jpg\",\n    \"type\": \"image/jpeg\",\n"
        "    \"size\": {}\n  }}",
        i == 0 ? "" : ",", i % 12, i, i, 100000 + i * 7919 % 4000000);
  }
  return out + "\n]";
}

TEST(AcceptsGzipTest, ReadsTheCodingsAndTheirWeights) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1.0, GZip;q=0.5", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000, deflate", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, *", false},  // the named coding decides over "*"
      {"gzipped", false},
      {" gzip ;q=1", true},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(AcceptsGzip(header), want);
  }
}

TEST_F(HandleJSONTest, CompressedOnlyForClientsThatAcceptGzip) {
  const std::string content = SampleCatalogue(2000);
  WriteFile("data/list.json", content);
  const std::string etag = Get().Get("ETag").data();
  struct Case {
    const char* acceptEncoding;  // nullptr: no header
    bool gzip;
  };
  const Case cases[] = {
      {nullptr, false},    {"", false},    {"br", false},
      {"gzip;q=0", false}, {"gzip", true}, {"gzip, deflate, br", true},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(c.acceptEncoding ? c.acceptEncoding : "<none>") + " " + method);
      std::vector<std::pair<std::string, std::string>> headers;
      if (c.acceptEncoding != nullptr) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
      Response resp = Serve(MakeRequest(method, "/list.json", "", headers));
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.Get("Vary"), "Accept-Encoding");
      EXPECT_TRUE(
          std::regex_match(std::string(resp.Get("Last-Modified")),
                           std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
          << resp.Get("Last-Modified");
      if (c.gzip) {
        EXPECT_EQ(resp.Get("Content-Encoding"), "gzip");
        EXPECT_NE(resp.Get("ETag"), etag) << "each form has a tag of its own";
        std::string body = Body(resp);
        EXPECT_LT(body.size(), content.size() * 15 / 100);
        EXPECT_EQ(Gunzip(body), content);
      } else {
        EXPECT_FALSE(HasHeader(resp, "Content-Encoding"));
        EXPECT_EQ(resp.Get("ETag"), etag);
        EXPECT_EQ(Body(resp), content);
      }
    }
  }
}

TEST_F(HandleJSONTest, BothFormsAreMadeOncePerVersionAndShared) {
  WriteFile("data/list.json", SampleCatalogue(50));
  auto bodyAddress = [&](const char* encoding) {
    Response resp = Get({{"Accept-Encoding", encoding}});
    EXPECT_EQ(resp.body().size(), 1u);
    return resp.body().empty() ? nullptr : resp.body().front().data;
  };
  const char* plain = bodyAddress("identity");
  const char* gz = bodyAddress("gzip");
  EXPECT_NE(plain, gz);
  EXPECT_EQ(bodyAddress("identity"), plain);
  EXPECT_EQ(bodyAddress("gzip"), gz);
}

// The transport sends the compressed form from the chunk's file: it must hold exactly the
// body's bytes, and stay open for an answer still being sent after a new version came.
TEST_F(HandleJSONTest, CompressedBodyIsAlsoInAFileThatOutlivesItsVersion) {
  const fs::path file = "data/list.json";
  const std::string first = SampleCatalogue(3000);
  WriteFile(file, first);
  Response old = Get({{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(old.body().size(), 1u);
  const BodyChunk& chunk = old.body().front();
  ASSERT_GE(chunk.file, 0);
  const std::string oldBody = Body(old);
  EXPECT_EQ(ReadDescriptor(chunk.file), oldBody);
  EXPECT_EQ(Gunzip(oldBody), first);

  Response plain = Get();
  ASSERT_EQ(plain.body().size(), 1u);
  ASSERT_GE(plain.body().front().file, 0);
  EXPECT_EQ(ReadDescriptor(plain.body().front().file), first) << "the plain form's file";

  const std::string second = SampleCatalogue(3001);
  ASSERT_TRUE(platform::ReplaceFileAtomic(file.string(), second));
  Response now = Get({{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(now.body().size(), 1u);
  EXPECT_EQ(Gunzip(ReadDescriptor(now.body().front().file)), second);
  Get({{"Accept-Encoding", "gzip"}});  // the cache holds only the new version now

  EXPECT_EQ(ReadDescriptor(chunk.file), oldBody) << "the earlier answer's file changed";
}

// The catalogue is sent from its own file, not a copy, and the compressed form is made
// beside it: a temporary directory in memory holds neither. A program that cuts the file in
// place while an answer still holds its version does not bring the daemon down.
TEST_F(HandleJSONTest, ServesTheFileItselfAndSurvivesItsShorteningInPlace) {
  const fs::path file = "data/list.json";
  const std::string text = SampleCatalogue(3000);
  WriteFile(file, text);
  ::setenv("TMPDIR", (dir() / "no-such-dir").c_str(), 1);
  Response held = Get();
  ASSERT_EQ(held.body().size(), 1u);
  struct stat served {};
  struct stat onDisk {};
  ASSERT_EQ(::fstat(held.body().front().file, &served), 0);
  ASSERT_EQ(::stat(file.c_str(), &onDisk), 0);
  EXPECT_EQ(served.st_ino, onDisk.st_ino) << "sent from a copy";
  EXPECT_EQ(Body(held), text);
  Response zipped = Get({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(Body(zipped)), text);
  Response batch = Serve(MakeRequest("GET", "/list.json", "part=batch&view=date&from=0&count=2"));
  EXPECT_EQ(batch.status, 200);

  ASSERT_EQ(::truncate(file.c_str(), 100), 0);
  const std::string cut = Body(held);
  ASSERT_EQ(cut.size(), text.size());
  EXPECT_EQ(cut.substr(0, 100), text.substr(0, 100));
  EXPECT_EQ(cut.find_first_not_of('\0', 8192), std::string::npos);

  WriteFile(file, "[7]");
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  EXPECT_EQ(Body(Get()), "[7]");
}

TEST_F(HandleJSONTest, IfNoneMatchWithTheCurrentVersionIs304WithoutBody) {
  const fs::path file = "data/list.json";
  WriteFile(file, SampleCatalogue(20));
  Response plain = Get();
  Response gz = Get({{"Accept-Encoding", "gzip"}});
  const std::string tag(plain.Get("ETag"));
  const std::string gzTag(gz.Get("ETag"));
  ASSERT_TRUE(HasShape(tag.substr(0, 1) + tag.substr(tag.size() - 1), "\"\""));

  struct Case {
    std::string name;
    std::string ifNoneMatch;
    std::string acceptEncoding;
    int want;
  };
  const Case cases[] = {
      {"its own tag", tag, "", 304},
      {"the gzip tag, asked again with gzip", gzTag, "gzip", 304},
      {"the plain tag while now asking for gzip", tag, "gzip", 304},
      {"weak form", "W/" + tag, "", 304},
      {"among others", "\"x\", " + gzTag + " ,\"y\"", "gzip", 304},
      {"any", "*", "", 304},
      {"another tag", "\"0000000000000000-1\"", "", 200},
      {"unquoted", tag.substr(1, tag.size() - 2), "", 200},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      std::vector<std::pair<std::string, std::string>> headers{{"If-None-Match", c.ifNoneMatch},
                                                               {"Origin", "http://localhost:8080"}};
      if (!c.acceptEncoding.empty()) headers.emplace_back("Accept-Encoding", c.acceptEncoding);
      Response resp = Serve(MakeRequest(method, "/list.json", "", headers));
      EXPECT_EQ(resp.status, c.want);
      EXPECT_EQ(resp.Get("Access-Control-Allow-Origin"), "http://localhost:8080");
      EXPECT_EQ(resp.Get("ETag"), c.acceptEncoding == "gzip" ? gzTag : tag);
      EXPECT_EQ(resp.Get("Last-Modified"), plain.Get("Last-Modified"));
      if (c.want == 304) {
        EXPECT_EQ(resp.BodySize(), 0u);
        EXPECT_FALSE(HasHeader(resp, "Content-Encoding"));
      } else {
        EXPECT_GT(resp.BodySize(), 0u);
      }
    }
  }

  // A new version answers in full to the old tag, under a new tag.
  WriteFile(file, SampleCatalogue(21));
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(10));
  Response changed = Get({{"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(Body(changed), SampleCatalogue(21));
  EXPECT_NE(changed.Get("ETag"), tag);
  EXPECT_NE(changed.Get("Last-Modified"), plain.Get("Last-Modified"));

  // The same text written again is the same version for clients: their copies stay good.
  WriteFile(file, SampleCatalogue(20));
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(20));
  EXPECT_EQ(Get({{"If-None-Match", tag}}).status, 304);

  // Errors stay as they are, whatever the client holds.
  fs::remove(file);
  ExpectPlainError(Get({{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}), 404,
                   "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}\n");
}

}  // namespace
}  // namespace kv::server
