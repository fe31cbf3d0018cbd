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
#include "server/catalogue_sample.hpp"
#include "server/server_test_util.hpp"
#include "support/temp_dir.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using testing::Body;
using testing::HeaderNames;
using testing::JoinArray;
using testing::LogMessages;
using testing::MakeRequest;
using testing::Pictures;
using testing::RunDeferred;
using testing::Sample;
using testing::WriteFile;

using Months = CatalogueIndex::Months;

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

}  // namespace
}  // namespace kv::server
