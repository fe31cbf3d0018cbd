#include "server/catalogue_index.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/types.hpp"
#include "photos/store.hpp"
#include "platform/json_check.hpp"
#include "server/catalogue.hpp"
#include "server/server_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using testing::Body;
using testing::HeaderNames;
using testing::LogMessages;
using testing::MakeRequest;
using testing::RunDeferred;
using testing::WriteFile;

using Months = CatalogueIndex::Months;

// The picture texts an index holds, in catalogue order.
std::vector<std::string> Pictures(const CatalogueIndex& index, std::string_view text) {
  std::vector<std::string> out;
  for (std::uint32_t n = 0; n < index.Total(); ++n) out.emplace_back(index.Record(text, n));
  return out;
}

std::vector<std::pair<std::string, std::size_t>> FolderCounts(const CatalogueIndex& index) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const auto& f : index.Folders()) out.emplace_back(f.path, f.pictures.size());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading the catalogue text

TEST(IndexCatalogueTest, AcceptsExactlyTheTextsTheSyntaxCheckAccepts) {
  const char* texts[] = {
      "[]",
      " [ ] ",
      "[{}]",
      "{}",
      "null",
      "\"text\"",
      "12.5e-3",
      "[1, {\"a\": [true]}]",
      "[{\"key\": \"a\\u00e9\\n\"}]",
      "[{\"a\":{\"b\":{\"c\":[[[]]]}}}]",
      "\t[\r\n{}\n]\n",
      // Broken ones.
      "",
      "[",
      "[{]",
      "[{\"a\"}]",
      "[{\"a\":}]",
      "[{\"a\":1,}]",
      "[1,]",
      "[] []",
      "{} x",
      "['a']",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[\"a\nb\"]",
      "[01]",
      "[-]",
      "[1.]",
      "[1e]",
      "[tru]",
      "[{\"type\": \"image/jpeg\"}",
      "[{\"type\": \"image/jpeg\"}]]",
      "[{\"type\" \"x\"}]",
      "{\"a\" 1}",
      "[\"unterminated]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IndexCatalogue(text).wellFormed, platform::IsValidJSON(text));
  }
  // The same nesting limit as the syntax check.
  for (std::size_t depth : {9999u, 10000u, 10001u}) {
    SCOPED_TRACE(depth);
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(IndexCatalogue(deep).wellFormed, platform::IsValidJSON(deep));
  }
}

TEST(IndexCatalogueTest, OnlyAnArrayOfObjectsHasRecords) {
  struct Case {
    const char* text;
    bool records;
  };
  const Case cases[] = {
      {"[]", true},
      {"[{}, {\"type\": 1}]", true},
      {" \n[ {} ]", true},
      {"{\"files\": [{\"type\": \"image/jpeg\"}]}", false},
      {"[{\"type\": \"image/jpeg\"}, 1]", false},
      {"[{}, []]", false},
      {"[null]", false},
      {"[\"image\"]", false},
      {"\"[]\"", false},
      {"null", false},
      {"7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IndexedCatalogue got = IndexCatalogue(c.text);
    EXPECT_TRUE(got.wellFormed);
    EXPECT_EQ(got.index != nullptr, c.records);
  }
}

TEST(IndexCatalogueTest, PicturesAreTheImageRecordsAsTheirOwnText) {
  // Every record shape the page meets: written by us, compact, spaced oddly, escaped
  // members and values, members missing or not text, nested look-alikes.
  const std::vector<std::string> records = {
      R"({"url": "u1", "key": "a/1.jpg", "type": "image/jpeg", "lastModified": "2024-05-01T00:00:00Z"})",
      R"({"key":"a/2.mp4","type":"video/mp4"})",
      "{ \"type\" :\n\t\"image/png\" , \"key\" : \"b/\\u00e9t\\u00e9/3.png\" }",
      R"({"type": "\u0069mage/heic", "key": "a\/4.heic"})",
      R"({"\u0074ype": "image/gif", "key": "5.gif"})",
      R"({"key": "a/6.jpg"})",
      R"({"type": 7, "key": "a/7.jpg"})",
      R"({"type": null})",
      R"({"meta": {"type": "image/jpeg"}, "list": ["type", "image/jpeg"]})",
      R"({"type": "Image/jpeg"})",
      R"({"type": "image"})",
      R"({"type": "video/mp4", "type": "image/webp", "note": "the last member of a name counts"})",
      R"({"type": "image/jpeg", "type": "text/plain"})",
      R"({"name": "a \"quoted\" }{ name", "type": "image/jpeg", "key": "q/\"}.jpg"})",
      R"({})",
  };
  const std::vector<bool> picture = {true,  false, true, true, true,  false, false, false,
                                     false, false, true, true, false, true,  false};
  for (const char* sep : {",", ",\n", " , ", "\n,\n  "}) {
    std::string text = "[\n  ";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? sep : "") + records[i];
    text += "\n]";
    SCOPED_TRACE(text);
    IndexedCatalogue got = IndexCatalogue(text);
    ASSERT_TRUE(got.wellFormed);
    ASSERT_NE(got.index, nullptr);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (picture[i]) want.push_back(records[i]);
    }
    EXPECT_EQ(Pictures(*got.index, text), want);
  }
}

TEST(IndexCatalogueTest, FoldersLieBelowTheDeepestFolderHoldingEveryPicture) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string base;
    std::vector<std::pair<std::string, std::size_t>> folders;
  };
  const Case cases[] = {
      {"common prefix cut back to a folder",
       {"photos/2024/05/a.jpg", "photos/2024/06/b.jpg", "photos/2024/06/x/c.jpg"},
       "photos/2024/",
       {{"05", 1}, {"06", 2}, {"06/x", 1}}},
      {"names sharing a beginning are not one folder",
       {"p/2024/a.jpg", "p/2024x/b.jpg"},
       "p/",
       {{"2024", 1}, {"2024x", 1}}},
      {"a picture at the base itself", {"p/a.jpg", "p/q/b.jpg"}, "p/", {{"q", 1}}},
      {"one folder only", {"p/q/a.jpg", "p/q/b.jpg"}, "p/q/", {}},
      {"keys without folders", {"a.jpg", "b/c.jpg"}, "", {{"b", 1}}},
      {"no key", {"", "x/a.jpg"}, "", {{"x", 1}}},
      {"byte order, Chinese after ASCII, every level",
       {"r/旅行/云南/1.jpg", "r/2/1.jpg", "r/10/1.jpg", "r/B/1.jpg", "r/a/1.jpg"},
       "r/",
       {{"10", 1}, {"2", 1}, {"B", 1}, {"a", 1}, {"旅行", 1}, {"旅行/云南", 1}}},
      {"empty names along the way", {"p//a.jpg", "p/x/b.jpg"}, "p/", {{"", 1}, {"x", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<models::FileInfo> files;
    for (const auto& key : c.keys) {
      models::FileInfo f;
      f.Key = key;
      f.Type = "image/jpeg";
      files.push_back(f);
    }
    // A record that is no picture never widens the base.
    models::FileInfo video;
    video.Key = "elsewhere/v.mp4";
    video.Type = "video/mp4";
    files.push_back(video);
    const std::string text = models::MarshalCatalogue(files);
    auto index = IndexCatalogue(text).index;
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->Base(), c.base);
    EXPECT_EQ(FolderCounts(*index), c.folders);
    EXPECT_EQ(index->Total(), c.keys.size());
  }
}

// A catalogue of pictures in folders and months, newest first, with a few that are not
// pictures and one without a date.
struct Sample {
  std::string text;
  std::vector<models::FileInfo> pictures;

  Sample() {
    std::vector<models::FileInfo> files;
    auto add = [&](const std::string& key, std::string type, std::string date) {
      models::FileInfo f;
      f.Key = "photos/" + key;
      f.Name = key.substr(key.rfind('/') + 1);
      f.URL = "https://b.example/photos/" + key;
      f.Type = std::move(type);
      f.LastModified = std::move(date);
      f.Size = static_cast<std::int64_t>(files.size() * 1000 + 7);
      files.push_back(f);
      if (f.Type.starts_with("image")) pictures.push_back(f);
    };
    add("2024/05/a.jpg", "image/jpeg", "2024-05-20T10:00:00+08:00");
    add("2024/05/clip.mp4", "video/mp4", "2024-05-19T10:00:00+08:00");
    add("2023/12/b.jpg", "image/jpeg", "2024-05-02T10:00:00+08:00");
    add("2024/04/c<&>.png", "image/png", "2024-04-30T10:00:00+08:00");
    add("2024/04/d.heic", "image/heic", "2024-04-01T10:00:00+08:00");
    add("2023/12/e.jpg", "image/jpeg", "2023-12-31T23:00:00+08:00");
    add("2024/05/f.jpg", "image/jpeg", "");
    add("2023/12/g.jpg", "image/jpeg", "2023-12-01T10:00:00+08:00");
    text = models::MarshalCatalogue(files);
  }
};

TEST(IndexCatalogueTest, MonthsOfEachFolderInTheOrderTheyFirstAppear) {
  Sample s;
  auto index = IndexCatalogue(s.text).index;
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Base(), "photos/");
  EXPECT_EQ(FolderCounts(*index),
            (std::vector<std::pair<std::string, std::size_t>>{
                {"2023", 3}, {"2023/12", 3}, {"2024", 4}, {"2024/04", 2}, {"2024/05", 2}}));
  EXPECT_EQ(index->MonthsOf(""), (Months{{"2024-05", 2}, {"2024-04", 2}, {"2023-12", 2}, {"", 1}}));
  EXPECT_EQ(index->MonthsOf("2023"), (Months{{"2024-05", 1}, {"2023-12", 2}}));
  EXPECT_EQ(index->MonthsOf("2024/05"), (Months{{"2024-05", 1}, {"", 1}}));
  EXPECT_EQ(index->MonthsOf("2024"), (Months{{"2024-05", 1}, {"2024-04", 2}, {"", 1}}));
  EXPECT_EQ(index->MonthsOf("2025"), Months{});
  EXPECT_EQ(index->MonthsOf("2024/"), Months{});
  EXPECT_EQ(index->Count(""), 7u);
  EXPECT_EQ(index->Count("2024"), 4u);
  EXPECT_EQ(index->Count("2025"), 0u);
}

TEST(IndexCatalogueTest, MonthsNeedTheYearDashMonthShape) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01T00:00:00Z", "2024-05"},
      {"2024-05", "2024-05"},
      {"1999-13-99", "1999-13"},
      {"2024-5-01", ""},
      {"2024/05/01", ""},
      {"24-05-01", ""},
      {"", ""},
      {"２０２４-05", ""},
  };
  for (const auto& [date, month] : cases) {
    SCOPED_TRACE(date);
    std::string text =
        fmt::format("[{{\"type\": \"image/jpeg\", \"lastModified\": \"{}\"}}]", date);
    auto index = IndexCatalogue(text).index;
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->MonthsOf(""), (Months{{month, 1}}));
  }
  // Escaped and missing dates.
  auto index = IndexCatalogue(
                   "[{\"type\": \"image/jpeg\", \"lastModified\": \"2024\\u002d06-01\"},"
                   " {\"type\": \"image/jpeg\"}, {\"type\": \"image/jpeg\", \"lastModified\": 5}]")
                   .index;
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->MonthsOf(""), (Months{{"2024-06", 1}, {"", 2}}));
}

// ---------------------------------------------------------------------------------------------
// Shuffle

TEST(ShuffleTest, EveryPositionGivesADifferentItemAndEveryItemComesOnce) {
  std::vector<std::uint64_t> sizes;
  for (std::uint64_t n = 1; n <= 130; ++n) sizes.push_back(n);
  for (std::uint64_t n : {255u, 256u, 257u, 1000u, 1023u, 1024u, 1025u, 4097u, 65537u}) {
    sizes.push_back(n);
  }
  for (std::uint64_t n : sizes) {
    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, (1ULL << 53) - 1}) {
      SCOPED_TRACE(fmt::format("n={} seed={}", n, seed));
      Shuffle shuffle(n, seed);
      std::vector<bool> seen(n, false);
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t item = shuffle(i);
        ASSERT_LT(item, n);
        ASSERT_FALSE(seen[item]) << "item " << item << " twice";
        seen[item] = true;
      }
    }
  }
}

TEST(ShuffleTest, SeedsGiveDifferentOrdersThatMoveMostItems) {
  constexpr std::uint64_t n = 1000;
  std::set<std::vector<std::uint64_t>> orders;
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Shuffle shuffle(n, seed);
    std::vector<std::uint64_t> order;
    std::size_t inPlace = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      order.push_back(shuffle(i));
      if (order.back() == i) ++inPlace;
    }
    EXPECT_LT(inPlace, 20u) << "seed " << seed << " leaves the order nearly as it was";
    orders.insert(order);
  }
  EXPECT_EQ(orders.size(), 50u);
  // Small lists too: of the 24 orders of four items, many seeds find most.
  std::set<std::vector<std::uint64_t>> small;
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    Shuffle shuffle(4, seed);
    small.insert({shuffle(0), shuffle(1), shuffle(2), shuffle(3)});
  }
  EXPECT_GE(small.size(), 20u);
}

// ---------------------------------------------------------------------------------------------
// Batches

std::string JoinArray(const std::vector<std::string>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
  return out + "]";
}

TEST(CatalogueBatchTest, DateBatchesAreTheCatalogueSlicesInOrder) {
  Sample s;
  auto index = IndexCatalogue(s.text).index;
  ASSERT_NE(index, nullptr);
  const auto all = Pictures(*index, s.text);
  ASSERT_EQ(all.size(), 7u);
  // Each record is the catalogue's text of it, byte for byte.
  for (const auto& record : all) EXPECT_NE(s.text.find(record), std::string::npos);
  EXPECT_EQ(
      all[2],
      fmt::format("{{\n    \"url\": \"https://b.example/photos/2024/04/c\\u003c\\u0026\\u003e."
                  "png\",\n    \"name\": \"c\\u003c\\u0026\\u003e.png\",\n    \"key\": "
                  "\"photos/2024/04/c\\u003c\\u0026\\u003e.png\",\n    \"type\": "
                  "\"image/png\",\n    \"size\": 3007,\n    \"lastModified\": "
                  "\"2024-04-30T10:00:00+08:00\"\n  }}"));
  struct Case {
    std::string folder;
    std::uint64_t from, count;
    std::vector<int> want;  // picture numbers
  };
  const Case cases[] = {
      {"", 0, 30, {0, 1, 2, 3, 4, 5, 6}},
      {"", 2, 3, {2, 3, 4}},
      {"", 6, 5, {6}},
      {"", 7, 5, {}},
      {"", 1000, 200, {}},
      {"2024", 0, 200, {0, 2, 3, 5}},
      {"2024", 1, 2, {2, 3}},
      {"2023/12", 0, 1, {1}},
      {"2023/12", 1, 1, {4}},
      {"2025", 0, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.folder, c.from, c.count));
    std::vector<std::string> want;
    for (int n : c.want) want.push_back(all[n]);
    EXPECT_EQ(index->Batch(s.text, CatalogueView::kDate, c.folder, 99, c.from, c.count),
              JoinArray(want));
  }
}

TEST(CatalogueBatchTest, RandomBatchesCoverTheFolderOnceInTheSeedsOrder) {
  std::vector<models::FileInfo> files;
  for (int i = 0; i < 500; ++i) {
    models::FileInfo f;
    f.Key = fmt::format("p/{}/{}.jpg", i % 3 == 0 ? "x" : "y/z", i);
    f.Type = i % 7 == 0 ? "video/mp4" : "image/jpeg";
    f.LastModified = "2024-01-01T00:00:00Z";
    files.push_back(f);
  }
  const std::string text = models::MarshalCatalogue(files);
  auto index = IndexCatalogue(text).index;
  ASSERT_NE(index, nullptr);
  for (const char* folder : {"", "x", "y", "y/z"}) {
    SCOPED_TRACE(folder);
    const std::size_t n = index->Count(folder);
    ASSERT_GT(n, 100u);
    // The folder's pictures, as a date batch gives them all.
    auto texts = [&](const std::string& array) {
      std::vector<std::string> out;
      std::size_t at = 1;
      while (at < array.size() - 1) {
        std::size_t end = array.find("\n  }", at) + 4;
        out.push_back(array.substr(at, end - at));
        at = end + 1;
      }
      return out;
    };
    std::vector<std::string> all;
    for (std::uint64_t from = 0; from < n; from += 200) {
      auto part = texts(index->Batch(text, CatalogueView::kDate, folder, 0, from, 200));
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(all.size(), n);
    std::vector<std::string> firstOrder;
    for (std::uint64_t seed : {7ULL, 8ULL}) {
      std::vector<std::string> drawn;
      for (std::uint64_t from = 0; from < n + 30; from += 30) {
        auto part = texts(index->Batch(text, CatalogueView::kRandom, folder, seed, from, 30));
        drawn.insert(drawn.end(), part.begin(), part.end());
      }
      ASSERT_EQ(drawn.size(), n);
      if (firstOrder.empty()) {
        firstOrder = drawn;
        EXPECT_NE(drawn, all) << "the seed's order is the catalogue's";
      } else {
        EXPECT_NE(drawn, firstOrder) << "two seeds gave one order";
      }
      std::sort(drawn.begin(), drawn.end());
      std::vector<std::string> sorted = all;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(drawn, sorted) << "a picture repeated or left out";
    }
    // The same seed asked again gives the same batch.
    EXPECT_EQ(index->Batch(text, CatalogueView::kRandom, folder, 7, 60, 30),
              index->Batch(text, CatalogueView::kRandom, folder, 7, 60, 30));
  }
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

void ExpectPlainError(const Response& resp, int status, const std::string& body) {
  EXPECT_EQ(resp.status, status);
  EXPECT_EQ(Body(resp), body);
  EXPECT_EQ(resp.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
}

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
