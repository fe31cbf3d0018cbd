#include "server/catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/types.hpp"
#include "photos/store.hpp"
#include "platform/fs.hpp"
#include "platform/json_check.hpp"
#include "platform/text.hpp"
#include "server/catalogue_index.hpp"
#include "server/catalogue_sample.hpp"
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
using testing::JoinArray;
using testing::LogMessages;
using testing::MakeRequest;
using testing::Pictures;
using testing::RunDeferred;
using testing::Sample;
using testing::WriteFile;

using Headers = std::vector<std::string>;

class HandleJSONTest : public kv::testing::TempDirTest {
 protected:
  Response Serve(const Request& req) {
    Response resp;
    HandleJSON(resp, req, m_cache);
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
    HandleJSON(resp, MakeRequest("GET", "/list.json"), m_cache);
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

// ---------------------------------------------------------------------------------------------
// The two answers on list.json

class CatalogueQueryTest : public kv::testing::TempDirTest {
 protected:
  Response Serve(const std::string& query,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 const char* method = "GET") {
    Response resp;
    HandleJSON(resp, MakeRequest(method, "/list.json", query, std::move(headers)), m_cache);
    RunDeferred(resp);
    return resp;
  }

  config::Config m_cfg;
  CatalogueCache m_cache;
};

TEST_F(CatalogueQueryTest, SummaryGivesTheTreeTotalsAndTheFoldersMonths) {
  Sample s;
  WriteFile("data/list.json", s.text);
  Response all = Serve("part=summary");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(HeaderNames(all), (std::vector<std::string>{"Content-Type", "Cache-Control", "ETag"}));
  EXPECT_EQ(all.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(all.Get("Cache-Control"), "no-cache");
  const std::string body = Body(all);
  const std::string version = body.substr(12, body.find('"', 12) - 12);
  EXPECT_EQ(body,
            "{\"version\":\"" + version +
                "\",\"total\":7,\"base\":\"photos/\",\"folders\":[[\"2023\",3],[\"2023/12\",3],"
                "[\"2024\",4],[\"2024/04\",2],[\"2024/05\",2]],\"count\":7,\"months\":[["
                "\"2024-05\",2],[\"2024-04\",2],[\"2023-12\",2],[\"\",1]]}");
  EXPECT_TRUE(platform::IsValidJSON(body));

  const std::pair<const char*, const char*> cases[] = {
      {"part=summary&folder=2024",
       "\"count\":4,\"months\":[[\"2024-05\",1],[\"2024-04\",2],[\"\",1]]}"},
      {"folder=2023%2F12&part=summary",
       "\"count\":3,\"months\":[[\"2024-05\",1],[\"2023-12\",2]]}"},
      {"part=summary&folder=", "\"count\":7,"},
      {"part=summary&folder=nowhere", "\"count\":0,\"months\":[]}"},
      {"part=summary&folder=2024&folder=2023", "\"count\":4,"},
  };
  for (const auto& [query, tail] : cases) {
    SCOPED_TRACE(query);
    Response resp = Serve(query);
    EXPECT_EQ(resp.status, 200);
    std::string got = Body(resp);
    EXPECT_NE(got.find(tail), std::string::npos) << got;
    EXPECT_TRUE(got.starts_with("{\"version\":\"" + version + "\",\"total\":7,")) << got;
  }
}

TEST_F(CatalogueQueryTest, FolderNamesAreDecodedAsFormsEncodeThem) {
  std::vector<models::FileInfo> files;
  for (const char* key : {"r/我的 相册/a+b/1.jpg", "r/x/2.jpg"}) {
    models::FileInfo f;
    f.Key = key;
    f.Type = "image/jpeg";
    files.push_back(f);
  }
  WriteFile("data/list.json", models::MarshalCatalogue(files));
  const std::pair<const char*, int> cases[] = {
      {"part=summary&folder=%E6%88%91%E7%9A%84%20%E7%9B%B8%E5%86%8C", 1},
      {"part=summary&folder=%E6%88%91%E7%9A%84+%E7%9B%B8%E5%86%8C%2Fa%2Bb", 1},
      {"part=summary&folder=%E6%88%91%E7%9A%84+%E7%9B%B8%E5%86%8C/a+b", 0},
      {"part=summary&folder=x", 1},
  };
  for (const auto& [query, count] : cases) {
    SCOPED_TRACE(query);
    std::string body = Body(Serve(query));
    EXPECT_NE(body.find(fmt::format("\"count\":{},", count)), std::string::npos) << body;
  }
  EXPECT_NE(Body(Serve("part=summary")).find("[[\"x\",1],[\"我的 相册\",1],[\"我的 相册/a+b\",1]]"),
            std::string::npos);
}

TEST_F(CatalogueQueryTest, BatchIsTheRecordsAsTheCatalogueHasThem) {
  Sample s;
  WriteFile("data/list.json", s.text);
  auto index = IndexCatalogue(s.text).index;
  ASSERT_NE(index, nullptr);
  const auto all = Pictures(*index, s.text);

  Response resp = Serve("part=batch&view=date&folder=2024&from=1&count=2");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(HeaderNames(resp), (std::vector<std::string>{"Content-Type", "Cache-Control", "ETag"}));
  EXPECT_EQ(resp.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Body(resp), "[" + all[2] + "," + all[3] + "]");

  EXPECT_EQ(Body(Serve("count=200&from=0&view=date&part=batch")), JoinArray(all));
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=7&count=5")), "[]");
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=5&folder=none")), "[]");
  EXPECT_EQ(Body(Serve("part=batch&view=random&seed=5&folder=&from=0&count=3")),
            index->Batch(s.text, CatalogueView::kRandom, "", 5, 0, 3));
  EXPECT_EQ(Body(Serve("part=batch&view=random&seed=9007199254740991&from=4&count=3")),
            index->Batch(s.text, CatalogueView::kRandom, "", 9007199254740991ULL, 4, 3));
}

TEST_F(CatalogueQueryTest, BadParametersAre400) {
  WriteFile("data/list.json", Sample().text);
  const std::pair<const char*, const char*> cases[] = {
      {"part=batch&from=0&count=30", "view"},
      {"part=batch&view=newest&from=0&count=30", "view"},
      {"part=batch&view=Random&seed=1&from=0&count=30", "view"},
      {"part=batch&view=random&from=0&count=30", "seed"},
      {"part=batch&view=random&seed=-1&from=0&count=30", "seed"},
      {"part=batch&view=random&seed=1.5&from=0&count=30", "seed"},
      {"part=batch&view=random&seed=9007199254740992&from=0&count=30", "seed"},
      {"part=batch&view=random&seed=&from=0&count=30", "seed"},
      {"part=batch&view=date&seed=x&from=0&count=30", "seed"},
      {"part=batch&view=date&count=30", "from"},
      {"part=batch&view=date&from=+1&count=30", "from"},
      {"part=batch&view=date&from=0x10&count=30", "from"},
      {"part=batch&view=date&from=0", "count"},
      {"part=batch&view=date&from=0&count=0", "count"},
      {"part=batch&view=date&from=0&count=201", "count"},
      {"part=batch&view=date&from=0&count=30abc", "count"},
      {"part=batch&view=date&from=0&count=30&folder=%zz", "folder"},
      {"part=summary&folder=%E6%8", "folder"},
  };
  for (const auto& [query, name] : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(query) + " " + method);
      ExpectPlainError(Serve(query, {}, method), 400,
                       fmt::format("{{\"error\": \"请求参数无效: {}\"}}\n", name));
    }
  }
  // The edges that are fine.
  EXPECT_EQ(Serve("part=batch&view=date&from=0&count=200").status, 200);
  EXPECT_EQ(Serve("part=batch&view=date&from=0&count=1").status, 200);
  EXPECT_EQ(Serve("part=batch&view=date&from=9007199254740991&count=1").status, 200);
}

TEST_F(CatalogueQueryTest, OtherQueriesGetTheWholeCatalogueAsBefore) {
  const std::string text = Sample().text;
  WriteFile("data/list.json", text);
  Response plain = Serve("");
  for (const char* query : {"", "part=", "part=all", "part=Summary", "v=3", "part=batch%",
                            "x=1&part=whole&view=bad&count=0", "&&=&"}) {
    SCOPED_TRACE(query);
    Response resp = Serve(query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp), text);
    EXPECT_EQ(resp.headers(), plain.headers());
  }
}

TEST_F(CatalogueQueryTest, CatalogueErrorsAsForTheWholeCatalogue) {
  for (const char* query : {"part=summary", "part=batch&view=date&from=0&count=30"}) {
    SCOPED_TRACE(query);
    fs::remove_all("data");
    ExpectPlainError(Serve(query), 404, "{\"error\": \"图片列表数据不存在，请先运行程序生成\"}\n");

    fs::create_directories("data/list.json");
    ::testing::internal::CaptureStderr();
    Response unreadable = Serve(query);
    EXPECT_EQ(LogMessages(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"读取JSON文件失败: read data/list.json: Is a directory"});
    ExpectPlainError(unreadable, 500, "{\"error\": \"数据文件读取失败\"}\n");
    fs::remove_all("data");

    WriteFile("data/list.json", "[{\"type\": \"image/jpeg\"},");
    ::testing::internal::CaptureStderr();
    Response broken = Serve(query);
    EXPECT_EQ(LogMessages(::testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"JSON数据格式无效"});
    ExpectPlainError(broken, 500, "{\"error\": \"数据文件格式错误\"}\n");

    // Well-formed but not records: the whole catalogue still goes out as it is.
    for (const char* other : {"{\"files\": []}", "[1, 2]", "null"}) {
      SCOPED_TRACE(other);
      WriteFile("data/list.json", other);
      fs::last_write_time("data/list.json",
                          fs::last_write_time("data/list.json") + std::chrono::seconds(5));
      ::testing::internal::CaptureStderr();
      ExpectPlainError(Serve(query), 500, "{\"error\": \"数据文件格式错误\"}\n");
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      EXPECT_EQ(Body(Serve("")), other);
    }
  }
}

TEST_F(CatalogueQueryTest, CrossOriginAndRevalidationAsTheWholeCatalogue) {
  const std::string text = Sample().text;
  WriteFile("data/list.json", text);
  const std::string query = "part=batch&view=random&seed=3&from=0&count=4";

  Response local = Serve(query, {{"Origin", "http://localhost:8080"}});
  EXPECT_EQ(HeaderNames(local),
            (std::vector<std::string>{"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                      "Access-Control-Allow-Headers",
                                      "Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                                      "Content-Type", "Cache-Control", "ETag"}));
  EXPECT_EQ(local.Get("Access-Control-Allow-Origin"), "http://localhost:8080");

  ::testing::internal::CaptureStderr();
  Response foreign = Serve(query, {{"Origin", "http://localhost.evil.com"}});
  EXPECT_EQ(LogMessages(::testing::internal::GetCapturedStderr()),
            std::vector<std::string>{
                "可疑跨域访问尝试 - Origin: http://localhost.evil.com, IP: 192.0.2.7:5050"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(HeaderNames(foreign),
            (std::vector<std::string>{"Content-Type", "Cache-Control", "ETag"}));

  // Each question has a tag of its own; asked again unchanged, it is a 304.
  const std::string tag(local.Get("ETag"));
  Response again = Serve(query, {{"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.BodySize(), 0u);
  std::set<std::string> tags{tag};
  for (const char* other : {"part=batch&view=random&seed=4&from=0&count=4",
                            "part=batch&view=date&seed=3&from=0&count=4",
                            "part=batch&view=random&seed=3&from=1&count=4",
                            "part=batch&view=random&seed=3&from=0&count=5",
                            "part=batch&view=random&seed=3&from=0&count=4&folder=2024",
                            "part=summary", "part=summary&folder=2024", ""}) {
    SCOPED_TRACE(other);
    Response resp = Serve(other, {{"If-None-Match", tag}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(tags.insert(std::string(resp.Get("ETag"))).second);
  }
  // A new version of the file answers in full to the old tag.
  WriteFile("data/list.json", text + " ");
  EXPECT_EQ(Serve(query, {{"If-None-Match", tag}}).status, 200);
}

// ---------------------------------------------------------------------------------------------
// Answers with the picture store

class CatalogueStoreTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    kv::testing::TempDirTest::SetUp();
    WriteFile("data/list.json", m_sample.text);
    auto index = IndexCatalogue(m_sample.text).index;
    ASSERT_NE(index, nullptr);
    m_records = Pictures(*index, m_sample.text);
  }

  Response Serve(const std::string& query,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    Response resp;
    HandleJSON(resp, MakeRequest("GET", "/list.json", query, std::move(headers)), *m_cache);
    RunDeferred(resp);
    return resp;
  }

  static void Put(const std::vector<photos::StoredPicture>& rows) {
    auto store = photos::PictureStore::Open(photos::kStorePath, photos::PictureStore::Mode::kWrite);
    ASSERT_TRUE(store) << store.error().message;
    auto put = store->Put(rows);
    ASSERT_TRUE(put) << put.error().message;
  }

  static photos::StoredPicture Row(const std::string& key, const char* taken,
                                   std::optional<int> offset = std::nullopt,
                                   std::uint32_t width = 0, std::uint32_t height = 0,
                                   std::string make = "", std::string model = "") {
    photos::StoredPicture row;
    row.key = "photos/" + key;
    row.etag = "0123456789abcdef0123456789abcdef";
    row.size = 7;
    if (taken != nullptr) row.facts.taken = photos::ParseWallTime(taken);
    row.facts.offsetMinutes = offset;
    row.facts.width = width;
    row.facts.height = height;
    row.facts.make = std::move(make);
    row.facts.model = std::move(model);
    return row;
  }

  // The sample's pictures 6, 5 and 2 as a pass finds them: 6 taken last of all, 5 (no upload
  // date) in 2022, 2 without a date.
  static void PutSampleRows() {
    Put({Row("2023/12/g.jpg", "2025-01-01T09:00:00", 540, 4000, 3000, "Canon", "Canon EOS R5"),
         Row("2024/05/f.jpg", "2022-02-02T02:02:02"),
         Row("2024/04/c<&>.png", nullptr, std::nullopt, 640, 480)});
  }

  std::string Records(std::initializer_list<int> numbers) const {
    std::string out;
    for (int n : numbers) out += (out.empty() ? "" : ",") + m_records[n];
    return out;
  }

  Sample m_sample;
  std::vector<std::string> m_records;
  config::Config m_cfg;
  std::unique_ptr<CatalogueCache> m_cache =
      std::make_unique<CatalogueCache>(photos::kStorePath, std::chrono::milliseconds(0));
};

TEST_F(CatalogueStoreTest, CaptureDatesOrderTheTimelineAndTheMonths) {
  PutSampleRows();
  const std::string summary = Body(Serve("part=summary"));
  EXPECT_TRUE(summary.ends_with(
      ",\"count\":7,\"months\":[[\"2025-01\",1],[\"2024-05\",2],[\"2024-04\",2],[\"2023-12\",1],"
      "[\"2022-02\",1]]}"))
      << summary;
  EXPECT_TRUE(Body(Serve("part=summary&folder=2024"))
                  .ends_with("\"count\":4,\"months\":[[\"2024-05\",1],[\"2024-04\",2],"
                             "[\"2022-02\",1]]}"));

  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=200")),
            "[" + Records({6, 0, 1, 2, 3, 4, 5}) + "]");
  EXPECT_EQ(Body(Serve("part=batch&view=date&folder=2023&from=0&count=2")),
            "[" + Records({6, 1}) + "]");

  Response detailed = Serve("part=batch&view=date&from=0&count=4&details=1");
  EXPECT_EQ(detailed.status, 200);
  EXPECT_EQ(detailed.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(Body(detailed),
            "{\"records\":[" + Records({6, 0, 1, 2}) +
                "],\"details\":[{\"w\":4000,\"h\":3000,\"taken\":\"2025-01-01T09:00:00\","
                "\"offset\":\"+09:00\",\"camera\":\"Canon EOS R5\"},null,null,"
                "{\"w\":640,\"h\":480}]}");
  EXPECT_TRUE(platform::IsValidJSON(Body(detailed)));
  EXPECT_EQ(
      Body(Serve("part=batch&view=date&folder=2024/05&from=1&count=9&details=1")),
      "{\"records\":[" + Records({5}) + "],\"details\":[{\"taken\":\"2022-02-02T02:02:02\"}]}");
  // The random view draws as without the store, with each picture's details beside it.
  const std::string random = Body(Serve("part=batch&view=random&seed=5&from=0&count=7"));
  const std::string randomDetailed =
      Body(Serve("part=batch&view=random&seed=5&from=0&count=7&details=1"));
  EXPECT_TRUE(randomDetailed.starts_with("{\"records\":" + random + ",\"details\":["))
      << randomDetailed;
  EXPECT_NE(randomDetailed.find("\"camera\":\"Canon EOS R5\""), std::string::npos);
}

TEST_F(CatalogueStoreTest, TheDetailsParameterIsOneOrBad) {
  PutSampleRows();
  for (const char* query : {"part=batch&view=date&from=0&count=3&details=0",
                            "part=batch&view=date&from=0&count=3&details=true",
                            "part=batch&view=date&from=0&count=3&details=",
                            "part=batch&view=date&from=0&count=3&details",
                            "part=batch&view=date&from=0&count=3&details=01",
                            "part=batch&view=random&seed=1&from=0&count=3&details=2&details=1"}) {
    SCOPED_TRACE(query);
    ExpectPlainError(Serve(query), 400, "{\"error\": \"请求参数无效: details\"}\n");
  }
  // Another bad parameter is named first, as the parameters are checked in their order.
  ExpectPlainError(Serve("part=batch&view=date&from=0&count=0&details=x"), 400,
                   "{\"error\": \"请求参数无效: count\"}\n");
  for (const char* query : {"details=1&part=batch&view=date&from=0&count=3",
                            "part=batch&view=date&from=0&count=3&details=1&details=0",
                            "part=batch&view=date&from=0&count=3&%64etails=%31"}) {
    SCOPED_TRACE(query);
    Response resp = Serve(query);
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(Body(resp).starts_with("{\"records\":[")) << Body(resp);
  }
}

TEST_F(CatalogueStoreTest, WithoutAReadableStoreAnswersAreAsWithoutOne) {
  // What the answers are with no store in the picture at all.
  CatalogueCache none("data/nowhere.db", std::chrono::milliseconds(0));
  const char* queries[] = {"part=summary", "part=summary&folder=2024",
                           "part=batch&view=date&from=0&count=200",
                           "part=batch&view=date&folder=2023&from=1&count=2",
                           "part=batch&view=random&seed=3&from=0&count=7"};
  std::vector<std::pair<std::string, std::string>> want;
  for (const char* query : queries) {
    Response resp;
    HandleJSON(resp, MakeRequest("GET", "/list.json", query), none);
    RunDeferred(resp);
    want.emplace_back(Body(resp), std::string(resp.Get("ETag")));
  }
  EXPECT_EQ(want[2].first, "[" + Records({0, 1, 2, 3, 4, 5, 6}) + "]");
  auto expectAsWithout = [&] {
    for (std::size_t i = 0; i < std::size(queries); ++i) {
      SCOPED_TRACE(queries[i]);
      Response resp = Serve(queries[i]);
      EXPECT_EQ(Body(resp), want[i].first);
      EXPECT_EQ(resp.Get("ETag"), want[i].second);
    }
    EXPECT_EQ(Body(Serve("part=batch&view=date&from=5&count=9&details=1")),
              "{\"records\":[" + Records({5, 6}) + "],\"details\":[null,null]}");
  };

  // No store yet: nothing is logged.
  ::testing::internal::CaptureStderr();
  expectAsWithout();
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // A file that is no store: logged once for that file, however often it is looked at.
  m_cache = std::make_unique<CatalogueCache>(photos::kStorePath, std::chrono::milliseconds(0));
  WriteFile(photos::kStorePath, std::string(4096, 'x'));
  ::testing::internal::CaptureStderr();
  expectAsWithout();
  for (int i = 0; i < 3; ++i) m_cache->Prepare(models::kCataloguePath);
  auto logged = LogMessages(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("打开图片信息库 data/pictures.db 失败: ")) << logged[0];
  // Another version of the broken file is logged again.
  WriteFile(photos::kStorePath, std::string(8192, 'y'));
  ::testing::internal::CaptureStderr();
  m_cache->Prepare(models::kCataloguePath);
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(LogMessages(::testing::internal::GetCapturedStderr()).size(), 1u);
  expectAsWithout();

  // Once it is a store, its dates count; once it is gone, they are gone.
  fs::remove(photos::kStorePath);
  PutSampleRows();
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=1")), "[" + Records({6}) + "]");
  fs::remove(photos::kStorePath);
  m_cache->Prepare(models::kCataloguePath);
  expectAsWithout();
}

TEST_F(CatalogueStoreTest, AFailedReadOfAStoreBeingWrittenIsNotLogged) {
  // The first look finds the file half made; by the next round the pass has written it.
  WriteFile(photos::kStorePath, "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=1")), "[" + Records({0}) + "]");
  fs::remove(photos::kStorePath);
  PutSampleRows();
  m_cache->Prepare(models::kCataloguePath);
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=1")), "[" + Records({6}) + "]");
}

TEST_F(CatalogueStoreTest, ReadingTheStoreIsNoWriteToIt) {
  PutSampleRows();
  auto read = [] {
    auto store = photos::PictureStore::Open(photos::kStorePath, photos::PictureStore::Mode::kRead);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(
        store->ForEachFacts([](std::string_view, const photos::PictureFacts&) { return true; }));
  };
  const StoreFiles written = StatStore(photos::kStorePath);
  ASSERT_TRUE(written.db);
  // The first reader leaves an empty log behind, each later one touches it.
  for (int i = 0; i < 3; ++i) {
    read();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(StatStore(photos::kStorePath).Same(written)) << "read " << i;
  }
  ASSERT_TRUE(fs::exists(std::string(photos::kStorePath) + "-wal"));
  // A reader open while a write commits, as the daemon is while a pass writes: the commit
  // goes to the log.
  {
    auto reader = photos::PictureStore::Open(photos::kStorePath, photos::PictureStore::Mode::kRead);
    ASSERT_TRUE(reader);
    Put({Row("2024/04/d.heic", "2001-01-01T00:00:00")});
    const StoreFiles logged = StatStore(photos::kStorePath);
    EXPECT_FALSE(logged.Same(written));
    Put({Row("2024/04/d.heic", "2001-01-01T00:00:01")});
    EXPECT_FALSE(StatStore(photos::kStorePath).Same(logged));
  }
  const StoreFiles before = StatStore(photos::kStorePath);
  Put({Row("2024/04/d.heic", "2001-01-01T00:00:02")});
  EXPECT_FALSE(StatStore(photos::kStorePath).Same(before)) << "a write without a reader";
  EXPECT_FALSE(StoreFiles{}.Same(before));
  EXPECT_TRUE(StoreFiles{}.Same(StatStore("data/nowhere.db")));
}

TEST_F(CatalogueStoreTest, TagsChangeWithTheFactsTheAnswersUse) {
  PutSampleRows();
  const char* queries[] = {"part=summary", "part=summary&folder=2024",
                           "part=batch&view=date&from=0&count=3",
                           "part=batch&view=date&from=0&count=3&details=1",
                           "part=batch&view=random&seed=3&from=0&count=3&details=1"};
  auto tags = [&] {
    std::vector<std::string> out;
    for (const char* query : queries) out.emplace_back(Serve(query).Get("ETag"));
    return out;
  };
  const auto first = tags();
  EXPECT_NE(first[2], first[3]) << "the two forms of one batch share a tag";
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_EQ(Serve(queries[i], {{"If-None-Match", first[i]}}).status, 304);
  }

  // A row for no picture of the catalogue changes no answer: clients keep their copies.
  Put({Row("elsewhere/z.jpg", "2030-01-01T00:00:00")});
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(tags(), first);

  // A picture's facts change: every answer is new.
  Put({Row("2024/04/c<&>.png", nullptr, std::nullopt, 641, 480)});
  m_cache->Prepare(models::kCataloguePath);
  const auto second = tags();
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    SCOPED_TRACE(queries[i]);
    EXPECT_NE(second[i], first[i]);
    Response resp = Serve(queries[i], {{"If-None-Match", first[i]}});
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.Get("ETag"), second[i]);
  }
  EXPECT_NE(Body(Serve("part=batch&view=date&from=3&count=1&details=1")).find("\"w\":641"),
            std::string::npos);
}

TEST_F(CatalogueStoreTest, ANewReadWaitsForTheGapAfterTheLastOne) {
  m_cache = std::make_unique<CatalogueCache>(photos::kStorePath, std::chrono::hours(1));
  PutSampleRows();
  const std::string before = Body(Serve("part=batch&view=date&from=0&count=1&details=1"));
  EXPECT_NE(before.find("2025-01-01T09:00:00"), std::string::npos);
  Put({Row("2023/12/g.jpg", "2025-01-01T10:00:00")});
  m_cache->Prepare(models::kCataloguePath);
  EXPECT_EQ(Body(Serve("part=batch&view=date&from=0&count=1&details=1")), before)
      << "the store was read again within the gap";
  // A new catalogue version gets its first details at once.
  WriteFile("data/list.json", m_sample.text + "\n");
  fs::last_write_time("data/list.json",
                      fs::last_write_time("data/list.json") + std::chrono::seconds(5));
  EXPECT_NE(
      Body(Serve("part=batch&view=date&from=0&count=1&details=1")).find("2025-01-01T10:00:00"),
      std::string::npos);
}

TEST_F(CatalogueStoreTest, ThePreparerFollowsAStoreThatIsBeingWritten) {
  m_cache->StartPreparing(models::kCataloguePath);
  auto first = [&] { return Body(Serve("part=batch&view=date&from=0&count=1&details=1")); };
  auto waitFor = [&](const std::string& text) {
    for (int i = 0; i < 500 && first().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return first();
  };
  EXPECT_EQ(first(), "{\"records\":[" + Records({0}) + "],\"details\":[null]}");
  Put({Row("2024/04/d.heic", "2030-05-05T05:05:05", std::nullopt, 1, 1)});
  EXPECT_EQ(waitFor("2030-05-05T05:05:05"),
            "{\"records\":[" + Records({3}) +
                "],\"details\":[{\"w\":1,\"h\":1,\"taken\":\"2030-05-05T05:05:05\"}]}");
  Put({Row("2024/04/d.heic", "2030-06-06T06:06:06", std::nullopt, 1, 1)});
  EXPECT_NE(waitFor("2030-06-06T06:06:06").find("2030-06-06T06:06:06"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST_F(CatalogueQueryTest, ALoaderThatThrowsFailsThatLoadAndLeavesTheCacheUsable) {
  const std::string path = "data/list.json";
  WriteFile(path, "[]");
  auto st = platform::Stat(path);
  ASSERT_TRUE(st && st->has_value());
  const platform::FileStat version = **st;

  CatalogueCache cache;
  std::promise<void> started;
  std::promise<void> release;
  auto releasing = release.get_future().share();
  std::atomic<int> calls{0};
  auto throwing = [&]() -> Result<CatalogueCache::Entry> {
    ++calls;
    started.set_value();
    releasing.wait();
    throw std::bad_alloc();
  };
  auto first = std::async(std::launch::async, [&] { return cache.Load(version, path, throwing); });
  started.get_future().wait();
  // A second request for the same version waits for the load under way.
  auto waiter = std::async(std::launch::async, [&] {
    return cache.Load(version, path, [&]() -> Result<CatalogueCache::Entry> {
      ++calls;
      return Error{"a second load"};
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();

  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto firstResult = first.get();
  ASSERT_FALSE(firstResult);
  EXPECT_EQ(firstResult.error().message, "读取JSON文件失败: std::bad_alloc");
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the waiter hangs";
  EXPECT_FALSE(waiter.get());

  // The version can load afterwards.
  auto loaded = cache.Load(version, path, [&] { return LoadCatalogueVersion(path, 0); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Bytes(), "[]");
  EXPECT_EQ(cache.Find(version), *loaded);
}

TEST_F(CatalogueQueryTest, TheIndexServesBatchesBeforeAndWithoutTheCompressedForm) {
  WriteFile("data/list.json", Sample().text);
  Response batch = Serve("part=batch&view=date&from=0&count=2");
  EXPECT_EQ(batch.status, 200);
  auto st = platform::Stat("data/list.json");
  ASSERT_TRUE(st && st->has_value());
  auto entry = m_cache.Find(**st);
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->HasCompressed()) << "a batch waited for compressing the catalogue";

  // Later batches are answered at once, on the calling thread.
  Response again;
  HandleJSON(again, MakeRequest("GET", "/list.json", "part=batch&view=date&from=2&count=2"),
             m_cache);
  EXPECT_FALSE(again.deferred);
  EXPECT_EQ(again.status, 200);

  // A client of the whole compressed catalogue waits for it off the calling thread.
  Response gz;
  HandleJSON(gz, MakeRequest("GET", "/list.json", "", {{"Accept-Encoding", "gzip"}}), m_cache);
  EXPECT_TRUE(gz.deferred);
  RunDeferred(gz);
  EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
  EXPECT_TRUE(entry->HasCompressed());
}

TEST_F(CatalogueQueryTest, ThePreparerIndexesAndCompressesEachNewVersionAhead) {
  const std::string first = Sample().text;
  WriteFile("data/list.json", first);
  m_cache.StartPreparing("data/list.json");
  auto preparedEntry = [&]() -> CatalogueCache::Entry {
    for (int i = 0; i < 500; ++i) {
      auto st = platform::Stat("data/list.json");
      if (st && st->has_value()) {
        auto entry = m_cache.Find(**st);
        if (entry && entry->HasCompressed()) return entry;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  };
  auto entry = preparedEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Bytes(), first);

  const std::string second = first + "\n";
  ASSERT_TRUE(platform::ReplaceFileAtomic("data/list.json", second));
  entry = preparedEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Bytes(), second);
  // The visitor then finds everything ready.
  Response gz;
  HandleJSON(gz, MakeRequest("GET", "/list.json", "", {{"Accept-Encoding", "gzip"}}), m_cache);
  EXPECT_FALSE(gz.deferred);
  EXPECT_EQ(gz.Get("Content-Encoding"), "gzip");
}

}  // namespace
}  // namespace kv::server
