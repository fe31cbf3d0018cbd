#include "server/picture_details.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "models/types.hpp"
#include "photos/facts.hpp"
#include "platform/json_check.hpp"
#include "server/catalogue_index.hpp"

namespace kv::server {
namespace {

using Months = CatalogueIndex::Months;
using photos::PictureFacts;

// Store rows held in memory, walked in key byte order as the store walks its own.
using Rows = std::map<std::string, PictureFacts>;

PictureDetails::Rows Walk(const Rows& rows) {
  return [&rows](const photos::PictureStore::FactsVisitor& visit) -> Status {
    for (const auto& [key, facts] : rows) {
      if (!visit(key, facts)) break;
    }
    return {};
  };
}

PictureFacts Taken(const char* wall, std::optional<int> offset = std::nullopt) {
  PictureFacts f;
  f.taken = photos::ParseWallTime(wall);
  EXPECT_TRUE(f.taken) << wall;
  f.offsetMinutes = offset;
  return f;
}

// A catalogue of the given keys and lastModified texts, in that order, all pictures.
struct Catalogue {
  std::string text;
  std::shared_ptr<const CatalogueIndex> index;

  explicit Catalogue(const std::vector<std::pair<std::string, std::string>>& records) {
    std::vector<models::FileInfo> files;
    for (const auto& [key, date] : records) {
      models::FileInfo f;
      f.Key = key;
      f.Name = key.substr(key.rfind('/') + 1);
      f.Type = "image/jpeg";
      f.LastModified = date;
      files.push_back(f);
    }
    text = models::MarshalCatalogue(files);
    index = IndexCatalogue(text).index;
    EXPECT_NE(index, nullptr);
  }

  std::shared_ptr<const PictureDetails> Details(const Rows& rows) const {
    auto built = PictureDetails::Build(*index, text, Walk(rows));
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return built ? *built : nullptr;
  }

  // The picture numbers of a date batch of everything in `folder`, as the answer gives them.
  std::vector<int> Timeline(const PictureDetails* details, const std::string& folder) const {
    std::string batch = index->Batch(text, CatalogueView::kDate, folder, 0, 0, 200, details);
    // Each record text is unique here (its key), so its place in the batch tells the order.
    std::vector<int> out;
    std::vector<std::pair<std::size_t, int>> at;
    for (std::uint32_t n = 0; n < index->Total(); ++n) {
      auto pos = batch.find(index->Record(text, n));
      if (pos != std::string::npos) at.emplace_back(pos, static_cast<int>(n));
    }
    std::sort(at.begin(), at.end());
    out.reserve(at.size());
    for (const auto& [pos, n] : at) out.push_back(n);
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Timelines and months

// Eight pictures in three folders, in catalogue order (newest upload first), with capture
// times that disagree with it, ties, pictures the store does not know and dates that are
// not dates.
Catalogue Sample() {
  return Catalogue({
      {"p/a/0.jpg", "2024-06-10T00:00:00Z"},
      {"p/a/1.jpg", "2024-06-09T00:00:00Z"},
      {"p/b/2.jpg", "2024-06-08T00:00:00Z"},
      {"p/b/3.jpg", "2024-06-07T00:00:00Z"},
      {"p/a/4.jpg", ""},
      {"p/b/5.jpg", "2024-06-09T00:00:00.000Z"},
      {"p/a/6.jpg", "yesterday"},
      // The wall-clock time as written: the same as picture 1's, though another instant.
      {"p/c/7.jpg", "2024-06-09T00:00:00+08:00"},
  });
}

Rows SampleRows() {
  PictureFacts noDate;
  noDate.width = 100;
  noDate.height = 50;
  return {
      {"p/a/0.jpg", Taken("2019-01-05T10:00:00")},
      {"p/b/2.jpg", Taken("2024-07-01T08:00:00", 480)},
      {"p/b/3.jpg", noDate},
      {"p/a/6.jpg", Taken("2019-01-05T10:00:00")},
      {"p/elsewhere.jpg", Taken("2030-01-01T00:00:00")},  // not in the catalogue
  };
}

TEST(PictureDetailsTest, TimelinesFollowCaptureTimesElseTheUploadDateNewestFirstAndStable) {
  Catalogue c = Sample();
  auto details = c.Details(SampleRows());
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->Total(), 8u);
  EXPECT_EQ(details->Known(), 4u);
  struct Case {
    std::string folder;
    std::vector<int> want;
  };
  const Case cases[] = {
      // 2 was taken last; 1, 5 and 7 share a date and keep catalogue order, as do 0 and 6;
      // 4 has no date at all and goes last.
      {"", {2, 1, 5, 7, 3, 0, 6, 4}},
      {"a", {1, 0, 6, 4}},
      {"b", {2, 5, 3}},
      {"c", {7}},
  };
  for (const auto& [folder, want] : cases) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(c.Timeline(details.get(), folder), want);
  }
  // Without details the timeline is the catalogue's order, as it always was.
  EXPECT_EQ(c.Timeline(nullptr, ""), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Batches cut the timeline where they are asked to.
  EXPECT_EQ(c.index->Batch(c.text, CatalogueView::kDate, "", 0, 2, 3, details.get()),
            "[" + std::string(c.index->Record(c.text, 5)) + "," +
                std::string(c.index->Record(c.text, 7)) + "," +
                std::string(c.index->Record(c.text, 3)) + "]");
  EXPECT_EQ(c.index->Batch(c.text, CatalogueView::kDate, "a", 0, 4, 3, details.get()), "[]");
}

TEST(PictureDetailsTest, MonthsCountTheSameDatesInTimelineOrder) {
  Catalogue c = Sample();
  auto details = c.Details(SampleRows());
  ASSERT_NE(details, nullptr);
  const std::pair<std::string, Months> cases[] = {
      {"", {{"2024-07", 1}, {"2024-06", 4}, {"2019-01", 2}, {"", 1}}},
      {"a", {{"2024-06", 1}, {"2019-01", 2}, {"", 1}}},
      {"b", {{"2024-07", 1}, {"2024-06", 2}}},
      {"c", {{"2024-06", 1}}},
  };
  const auto& folders = c.index->Folders();
  ASSERT_EQ(folders.size(), 3u);
  for (const auto& [folder, want] : cases) {
    SCOPED_TRACE(folder);
    std::size_t number = PictureDetails::kAll;
    for (std::size_t f = 0; f < folders.size(); ++f) {
      if (folders[f].path == folder) number = f;
    }
    EXPECT_EQ(details->MonthsOf(number), want);
    // The summary writes the same months.
    std::string summary = c.index->Summary("v", folder, details.get());
    std::string written;
    for (const auto& [month, count] : want) {
      written += fmt::format("{}[\"{}\",{}]", written.empty() ? "" : ",", month, count);
    }
    EXPECT_TRUE(summary.ends_with(",\"months\":[" + written + "]}")) << summary;
    EXPECT_TRUE(platform::IsValidJSON(summary));
  }
  // An unknown folder has no months, with details or without.
  EXPECT_TRUE(c.index->Summary("v", "zzz", details.get()).ends_with("\"count\":0,\"months\":[]}"));
}

TEST(PictureDetailsTest, WithoutRowsTheUploadDatesReadAsWallClockTimesDecide) {
  // Uploads in catalogue order by instant, but their wall-clock texts say otherwise.
  Catalogue c({{"x/0.jpg", "2024-06-01T01:00:00+08:00"},
               {"x/1.jpg", "2024-06-01T00:30:00Z"},
               {"x/2.jpg", "2024-05-31T23:59:59-02:00"},
               {"y/3.jpg", "2024-05"}});
  auto details = c.Details({});
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->Known(), 0u);
  EXPECT_EQ(c.Timeline(details.get(), ""), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(details->MonthsOf(PictureDetails::kAll),
            (Months{{"2024-06", 2}, {"2024-05", 1}, {"", 1}}));
  // The index alone reads the first seven characters, where the details want a whole date.
  EXPECT_EQ(c.index->MonthsOf(""), (Months{{"2024-06", 2}, {"2024-05", 2}}));

  Catalogue shuffled({{"x/0.jpg", "2024-06-01T00:30:00Z"},
                      {"x/1.jpg", "2024-06-01T01:00:00+08:00"},
                      {"y/2.jpg", "2025-01-01T00:00:00Z"}});
  auto reordered = shuffled.Details({});
  ASSERT_NE(reordered, nullptr);
  EXPECT_EQ(shuffled.Timeline(reordered.get(), ""), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(shuffled.Timeline(reordered.get(), "x"), (std::vector<int>{1, 0}));
}

TEST(PictureDetailsTest, KeysMatchAsDecodedTextAndEveryRecordOfAKeyGetsItsRow) {
  // Keys the catalogue writes with escapes, and one key listed twice.
  Catalogue c({{"p/c<&>/é\"x\".jpg", "2024-01-01T00:00:00Z"},
               {"p/dup.jpg", "2024-01-02T00:00:00Z"},
               {"p/dup.jpg", "2024-01-03T00:00:00Z"},
               {"p/\xF0\x9F\x98\x80.jpg", "2024-01-04T00:00:00Z"},
               {"p/plain.jpg", "2024-01-05T00:00:00Z"}});
  ASSERT_NE(c.text.find("\\u003c\\u0026\\u003e"), std::string::npos);
  PictureFacts wide;
  wide.width = 7;
  auto details = c.Details({{"p/c<&>/é\"x\".jpg", wide},
                            {"p/dup.jpg", wide},
                            {"p/\xF0\x9F\x98\x80.jpg", wide},
                            {"p/plain.jpg.bak", wide},
                            {"P/plain.jpg", wide}});
  ASSERT_NE(details, nullptr);
  std::vector<std::string> got;
  for (std::uint32_t n = 0; n < 5; ++n) {
    std::string d;
    details->AppendJSON(d, n);
    got.push_back(d);
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"{\"w\":7}", "{\"w\":7}", "{\"w\":7}", "{\"w\":7}", "null"}));
  EXPECT_EQ(details->Known(), 4u);
}

TEST(PictureDetailsTest, AWalkThatFailsFailsTheBuild) {
  Catalogue c = Sample();
  auto built = PictureDetails::Build(
      *c.index, c.text, [](const photos::PictureStore::FactsVisitor& visit) -> Status {
        visit("p/a/0.jpg", PictureFacts{});
        return Error{"读取图片信息库 data/pictures.db 失败: disk I/O error"};
      });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, "读取图片信息库 data/pictures.db 失败: disk I/O error");
}

// ---------------------------------------------------------------------------------------------
// What a batch says of each picture

TEST(PictureDetailsTest, EachPictureIsWrittenWithOnlyWhatIsKnown) {
  auto facts = [](std::uint32_t w, std::uint32_t h, const char* taken, std::optional<int> offset,
                  std::string make, std::string model) {
    PictureFacts f;
    f.width = w;
    f.height = h;
    if (taken != nullptr) f.taken = photos::ParseWallTime(taken);
    f.offsetMinutes = offset;
    f.make = std::move(make);
    f.model = std::move(model);
    f.latitude = 31.2;  // never written: the page has no use for it
    return f;
  };
  struct Case {
    const char* name;
    PictureFacts facts;
    std::string want;
  };
  const Case cases[] = {
      {"everything", facts(4000, 3000, "2024-05-03T10:22:11", 480, "Canon", "Canon EOS R5"),
       R"({"w":4000,"h":3000,"taken":"2024-05-03T10:22:11","offset":"+08:00","camera":"Canon EOS R5"})"},
      {"a row that knows nothing", facts(0, 0, nullptr, std::nullopt, "", ""), "{}"},
      {"size only", facts(640, 480, nullptr, std::nullopt, "", ""), R"({"w":640,"h":480})"},
      {"an offset without a time is not written", facts(0, 0, nullptr, 60, "", ""), "{}"},
      {"time without offset", facts(0, 0, "1999-12-31T23:59:59", std::nullopt, "", ""),
       R"({"taken":"1999-12-31T23:59:59"})"},
      {"west and half hours", facts(0, 0, "2024-02-29T00:00:00", -210, "", ""),
       R"({"taken":"2024-02-29T00:00:00","offset":"-03:30"})"},
      {"UTC", facts(0, 0, "2024-01-01T00:00:00", 0, "", ""),
       R"({"taken":"2024-01-01T00:00:00","offset":"+00:00"})"},
      {"before 1970", facts(0, 0, "1965-03-04T05:06:07", 840, "", ""),
       R"({"taken":"1965-03-04T05:06:07","offset":"+14:00"})"},
      {"an offset no zone has is dropped", facts(0, 0, "2024-01-01T00:00:00", 5000, "", ""),
       R"({"taken":"2024-01-01T00:00:00"})"},
      {"make and model joined", facts(1, 2, nullptr, std::nullopt, "SONY", "ILCE-7M4"),
       R"({"w":1,"h":2,"camera":"SONY ILCE-7M4"})"},
      {"camera names escaped as catalogue texts",
       facts(0, 0, nullptr, std::nullopt, "A<b>", "\"Q\" & 相机"),
       R"({"camera":"A\u003cb\u003e \"Q\" \u0026 相机"})"},
      {"large pictures", facts(100000, 4294967295u, nullptr, std::nullopt, "", "only model"),
       R"({"w":100000,"h":4294967295,"camera":"only model"})"},
  };
  std::vector<std::pair<std::string, std::string>> records;
  Rows rows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string key = fmt::format("k/{:02}.jpg", i);
    records.emplace_back(key, "2024-01-01T00:00:00Z");
    rows.emplace(key, cases[i].facts);
  }
  records.emplace_back("k/unknown.jpg", "2024-01-01T00:00:00Z");
  Catalogue c(records);
  auto details = c.Details(rows);
  ASSERT_NE(details, nullptr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string got;
    details->AppendJSON(got, static_cast<std::uint32_t>(i));
    EXPECT_EQ(got, cases[i].want);
    EXPECT_TRUE(platform::IsValidJSON(got));
  }
  std::string unknown;
  details->AppendJSON(unknown, static_cast<std::uint32_t>(std::size(cases)));
  EXPECT_EQ(unknown, "null");
}

TEST(PictureDetailsTest, BatchesWithDetailsPairEachRecordWithItsDetails) {
  Catalogue c = Sample();
  auto details = c.Details(SampleRows());
  ASSERT_NE(details, nullptr);
  auto record = [&](std::uint32_t n) { return std::string(c.index->Record(c.text, n)); };
  EXPECT_EQ(c.index->Batch(c.text, CatalogueView::kDate, "b", 0, 0, 2, details.get(), true),
            "{\"records\":[" + record(2) + "," + record(5) +
                "],\"details\":[{\"taken\":\"2024-07-01T08:00:00\",\"offset\":\"+08:00\"},null]}");
  EXPECT_EQ(c.index->Batch(c.text, CatalogueView::kDate, "b", 0, 3, 2, details.get(), true),
            "{\"records\":[],\"details\":[]}");
  // No store: every picture is unknown, in catalogue order.
  EXPECT_EQ(c.index->Batch(c.text, CatalogueView::kDate, "", 0, 0, 2, nullptr, true),
            "{\"records\":[" + record(0) + "," + record(1) + "],\"details\":[null,null]}");

  // The random view draws the same pictures as without details, each with its own.
  const std::string plain = c.index->Batch(c.text, CatalogueView::kRandom, "", 77, 0, 8);
  const std::string with =
      c.index->Batch(c.text, CatalogueView::kRandom, "", 77, 0, 8, details.get(), true);
  ASSERT_TRUE(platform::IsValidJSON(with));
  const std::string records = with.substr(11, with.find("],\"details\":[") - 10);
  EXPECT_EQ(records, plain);
  std::string want = "],\"details\":[";
  for (std::size_t at = 0, i = 0; (at = plain.find("\"key\": \"", at)) != std::string::npos; ++i) {
    at += 8;
    const std::string key = plain.substr(at, plain.find('"', at) - at);
    const auto n = static_cast<std::uint32_t>(key[4] - '0');
    if (i > 0) want += ',';
    details->AppendJSON(want, n);
  }
  EXPECT_TRUE(with.ends_with(want + "]}")) << with;
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST(PictureDetailsTest, TheVersionFollowsTheFactsAnswersAreMadeOf) {
  Catalogue c = Sample();
  const Rows base = SampleRows();
  const std::uint64_t version = c.Details(base)->Version();
  EXPECT_NE(version, 0u);
  EXPECT_EQ(c.Details(base)->Version(), version) << "the same facts read again";
  Rows outside = base;
  outside["p/zzz.jpg"] = Taken("2001-01-01T00:00:00");
  EXPECT_EQ(c.Details(outside)->Version(), version) << "a row of no picture changes no answer";

  auto changed = [&](const char* what, auto change) {
    Rows rows = base;
    change(rows);
    EXPECT_NE(c.Details(rows)->Version(), version) << what;
  };
  changed("a capture time", [](Rows& r) { r["p/a/0.jpg"].taken = *r["p/a/0.jpg"].taken + 1; });
  changed("an offset", [](Rows& r) { r["p/a/0.jpg"].offsetMinutes = 60; });
  changed("a width", [](Rows& r) { r["p/b/3.jpg"].width = 101; });
  changed("a height", [](Rows& r) { r["p/b/3.jpg"].height = 51; });
  changed("a camera", [](Rows& r) { r["p/b/3.jpg"].model = "X100V"; });
  changed("a new row that knows nothing", [](Rows& r) { r["p/a/1.jpg"] = PictureFacts{}; });
  changed("a row gone", [](Rows& r) { r.erase("p/b/3.jpg"); });
  EXPECT_NE(c.Details({})->Version(), 0u);
  EXPECT_NE(c.Details({})->Version(), version);
}

}  // namespace
}  // namespace kv::server
