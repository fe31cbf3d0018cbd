#include "cos/file_info_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace kv::cos {
namespace {

constexpr const char* kBase = "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/";

struct Listed {
  std::string key;
  std::int64_t size = 0;
  std::string lastModified;
};

FileInfoList listOf(const std::vector<Listed>& objects) {
  FileInfoList list(kBase);
  for (const Listed& o : objects) {
    Status added = list.Add(o.key, o.size, o.lastModified);
    EXPECT_TRUE(added.ok()) << added.error().message;
  }
  return list;
}

std::vector<std::string> names(const FileInfoList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i].Name);
  return out;
}

TEST(FileInfoListTest, RecordsDerivedFromTheKey) {
  struct Row {
    std::string key;
    std::string name, type, urlTail;
  };
  const Row rows[] = {
      {"photo/2024/my pic (1).JPG", "my pic (1).JPG", "image/jpeg",
       "photo/2024/my+pic+%281%29.JPG"},
      {"photo/旅行/海边.HEIC", "海边.HEIC", "image/heic",
       "photo/%E6%97%85%E8%A1%8C/%E6%B5%B7%E8%BE%B9.HEIC"},
      {"a", "a", "application/octet-stream", "a"},
      {"photo//x+y=z.png", "x+y=z.png", "image/png", "photo//x%2By%3Dz.png"},
      {"/lead.webp", "lead.webp", "image/webp", "/lead.webp"},
      {"photo/v1.0/readme", "readme", "application/octet-stream", "photo/v1.0/readme"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    FileInfoList list = listOf({{r.key, 42, "2024-05-01T12:00:00.000Z"}});
    ASSERT_EQ(list.size(), 1u);
    models::FileInfo f = list[0];
    EXPECT_EQ(f.Key, r.key);
    EXPECT_EQ(f.Name, r.name);
    EXPECT_EQ(f.Type, r.type);
    EXPECT_EQ(list.Type(0), r.type);
    EXPECT_EQ(f.URL, kBase + r.urlTail);
    EXPECT_EQ(f.Size, 42);
    EXPECT_EQ(f.LastModified, "2024-05-01T12:00:00.000Z");
  }
}

// Texts of every size, many blocks' worth, come back byte for byte when read in turn into one
// reused record; a text larger than a block and empty texts included.
TEST(FileInfoListTest, TextsSurviveAcrossBlocks) {
  std::vector<Listed> objects;
  for (int i = 0; i < 40000; ++i) {
    std::string key = "photo/" + std::string(static_cast<std::size_t>(i % 97), 'k') + "/" +
                      std::to_string(i) + ".jpg";
    std::string time = i % 5 == 0 ? "" : "2024-05-01T12:00:00." + std::to_string(i) + "Z";
    objects.push_back({key, i, time});
    if (i == 20000) objects.push_back({"photo/" + std::string(3u << 20, 'x'), -1, "huge"});
    if (i == 30000) objects.push_back({"", 0, ""});
  }
  FileInfoList list = listOf(objects);
  ASSERT_EQ(list.size(), objects.size());
  models::FileInfo f;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    list.Read(i, f);
    ASSERT_EQ(f.Key, objects[i].key) << i;
    ASSERT_EQ(f.Size, objects[i].size) << i;
    ASSERT_EQ(f.LastModified, objects[i].lastModified) << i;
  }
}

// ETags come back as they were added, whether they pack into 16 bytes or are kept as text,
// and stay with their records when the list is sorted.
TEST(FileInfoListTest, ETagsKeptPackedOrAsText) {
  const std::string etags[] = {
      "0f0cd12c48979d1bf3f95255a36cb861",    // packs
      "00000000000000000000000000000000",    // packs, zero bytes
      "ffffffffffffffffffffffffffffffff",    // packs
      "0F0CD12C48979D1BF3F95255A36CB861",    // upper case: kept as text
      "0f0cd12c48979d1bf3f95255a36cb86",     // 31 digits
      "0f0cd12c48979d1bf3f95255a36cb8610",   // 33 digits
      "0f0cd12c48979d1bf3f95255a36cb86g",    // not hexadecimal
      "5d41402abc4b2a76b9719d911017c592-3",  // a multipart upload's
      "",
      "\"quoted\" 版本",
  };
  FileInfoList list(kBase);
  int n = 0;
  for (const std::string& etag : etags) {
    // Older records first, so sorting reverses the list.
    const std::string time = fmt::format("2024-05-01T12:00:{:02d}Z", n);
    ASSERT_TRUE(list.Add("photo/" + std::to_string(n), n, time, etag).ok());
    ++n;
  }
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list.ETag(i), etags[i]) << i;
  list.Sort();
  std::string reused = "left over from before";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::size_t added = list.size() - 1 - i;
    SCOPED_TRACE(added);
    list.ReadETag(i, reused);
    EXPECT_EQ(reused, etags[added]);
    EXPECT_EQ(list.Key(i), "photo/" + std::to_string(added));
    EXPECT_EQ(list.Size(i), static_cast<std::int64_t>(added));
    models::FileInfo f = list[i];  // the record's own texts are untouched by the ETag
    EXPECT_EQ(f.Key, "photo/" + std::to_string(added));
    EXPECT_EQ(f.LastModified, fmt::format("2024-05-01T12:00:{:02d}Z", added));
  }
}

// Times come back as they were added, whether they pack into 8 bytes or are kept as text;
// packed ones sort like the others.
TEST(FileInfoListTest, TimesKeptPackedOrAsText) {
  const std::string times[] = {
      "2024-05-01T12:00:00.000Z",   // packs
      "0000-00-00T00:00:00.000Z",   // packs: digits, whatever date they make
      "9999-99-99T99:99:99.999Z",   // packs
      "2024-05-01T12:00:00Z",       // no fraction: text
      "2024-05-01T12:00:00.000z",   // text
      "2024-05-01 12:00:00.000Z",   // text
      "2024-05-01T12:00:00.000+",   // text
      "2024-0a-01T12:00:00.000Z",   // text
      "2024-05-01T12:00:00.0000Z",  // text
      "",
      "not a time at all",
  };
  FileInfoList list(kBase);
  for (std::size_t i = 0; i < std::size(times); ++i) {
    ASSERT_TRUE(
        list.Add("k" + std::to_string(i), 1, times[i], "0f0cd12c48979d1bf3f95255a36cb861").ok());
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(times[i]);
    EXPECT_EQ(list[i].LastModified, times[i]);
    EXPECT_EQ(list.ETag(i), "0f0cd12c48979d1bf3f95255a36cb861");  // found after either form
  }

  FileInfoList sorted = listOf({
      {"photo/packed-old", 1, "2023-01-01T00:00:00.000Z"},
      {"photo/text-mid", 2, "2023-06-01T00:00:00Z"},
      {"photo/packed-new", 3, "2024-01-01T00:00:00.500Z"},
      {"photo/packed-bad", 4, "2024-13-01T00:00:00.000Z"},
  });
  sorted.Sort();
  EXPECT_EQ(names(sorted),
            (std::vector<std::string>{"packed-new", "text-mid", "packed-old", "packed-bad"}));
}

TEST(FileInfoListTest, OverlongTimeOrETagIsRefused) {
  FileInfoList list(kBase);
  const std::string longest(32767, 'x');
  EXPECT_TRUE(list.Add("photo/a", 1, longest, longest).ok());
  EXPECT_EQ(list[0].LastModified, longest);
  EXPECT_EQ(list.ETag(0), longest);
  const std::string over(32768, 'x');
  for (const auto& [time, etag] :
       {std::pair{over, std::string("e")}, std::pair{std::string("t"), over}}) {
    Status added = list.Add("photo/b", 1, time, etag);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(
        added.error().message,
        "目录容纳不下对象 photo/b: 键达到 4 GiB、时间文本或 ETag 达到 32 KiB，或对象已达 1 个");
  }
  EXPECT_EQ(list.size(), 1u);
}

TEST(FileInfoListSortTest, NewestFirst) {
  FileInfoList list = listOf({
      {"photo/old", 1, "2020-01-01T00:00:00Z"},
      {"photo/new", 2, "2024-05-01T12:00:00Z"},
      {"photo/mid", 3, "2022-06-15T08:30:00.000Z"},
  });
  list.Sort();
  EXPECT_EQ(names(list), (std::vector<std::string>{"new", "mid", "old"}));
  models::FileInfo first = list[0];  // whole records move
  EXPECT_EQ(first.Key, "photo/new");
  EXPECT_EQ(first.Size, 2);
  EXPECT_EQ(first.LastModified, "2024-05-01T12:00:00Z");
}

TEST(FileInfoListSortTest, FractionsAndOffsetsComparedAsInstants) {
  FileInfoList list = listOf({
      {"a", 0, "2024-05-01T12:00:00.100Z"},
      {"b", 0, "2024-05-01T20:00:00.200+08:00"},  // 12:00:00.2Z
      {"c", 0, "2024-05-01T12:00:00Z"},
      {"d", 0, "2024-05-01T07:00:00.999-05:00"},  // 12:00:00.999Z
      {"e", 0, "2024-05-01T13:00:00+02:00"},      // 11:00:00Z
      {"f", 0, "2024-05-01T12:00:00.000000001Z"},
  });
  list.Sort();
  EXPECT_EQ(names(list), (std::vector<std::string>{"d", "b", "a", "f", "c", "e"}));
}

TEST(FileInfoListSortTest, UnparsableLastOrderedByName) {
  FileInfoList list = listOf({
      {"photo/zeta", 0, "yesterday"},
      {"photo/beta", 0, "2024-02-30T00:00:00Z"},
      {"photo/old", 0, "2000-01-01T00:00:00Z"},
      {"photo/Alpha", 0, ""},
      {"photo/new", 0, "2024-05-01T00:00:00Z"},
      {"x/alpha", 0, "2024-05-01T00:00:00"},
      {"photo/猫", 0, "not a time"},
      {"a/b/c/aa", 0, "1969-12-31T23:59:59Z"},
  });
  list.Sort();
  // Names (not keys) compare byte by byte: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(names(list),
            (std::vector<std::string>{"new", "old", "aa", "Alpha", "alpha", "beta", "zeta", "猫"}));
}

TEST(FileInfoListSortTest, EmptyAndSingle) {
  FileInfoList none(kBase);
  none.Sort();
  EXPECT_TRUE(none.empty());
  FileInfoList one = listOf({{"photo/x", 1, "bad"}});
  one.Sort();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Name, "x");
}

TEST(FileInfoListSortTest, EqualTimesKeepEveryRecord) {
  std::vector<Listed> objects;
  objects.reserve(101);
  for (int i = 0; i < 100; ++i) {
    objects.push_back({"photo/f" + std::to_string(i), i,
                       i % 2 ? "2024-05-01T00:00:00Z" : "2024-05-01T08:00:00+08:00"});
  }
  objects.push_back({"photo/newest", 100, "2024-05-02T00:00:00Z"});
  FileInfoList list = listOf(objects);
  list.Sort();
  ASSERT_EQ(list.size(), 101u);
  EXPECT_EQ(list[0].Name, "newest");
  std::vector<std::string> rest;
  for (size_t i = 1; i < list.size(); ++i) {
    models::FileInfo f = list[i];
    EXPECT_EQ(f.Key, "photo/" + f.Name);
    EXPECT_EQ("f" + std::to_string(f.Size), f.Name);
    rest.push_back(f.Name);
  }
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> want;
  want.reserve(100);
  for (int i = 0; i < 100; ++i) want.push_back("f" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rest, want);
}

TEST(FileInfoListSortTest, RandomOrdersGiveTheOneExpectedOrder) {
  // Distinct instants and distinct names fix the order completely, so every shuffle must come
  // out the same; the records must move whole.
  std::vector<Listed> want;
  for (int i = 0; i < 400; ++i) {  // newest first: 2024-01-01 plus (400 - i) minutes
    int minutes = 400 - i;
    char time[64];
    std::snprintf(time, sizeof time, "2024-01-01T%02d:%02d:00%s", minutes / 60, minutes % 60,
                  i % 3 == 0 ? ".000Z" : (i % 3 == 1 ? "+00:00" : "Z"));
    want.push_back({"photo/t" + std::to_string(i), i, time});
  }
  for (int i = 0; i < 50; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%03d", i);
    want.push_back({std::string("photo/") + name, 1000 + i, i % 2 ? "" : "garbage"});
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<Listed> shuffled = want;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    FileInfoList list = listOf(shuffled);
    list.Sort();
    ASSERT_EQ(list.size(), want.size());
    models::FileInfo f;
    for (size_t i = 0; i < want.size(); ++i) {
      list.Read(i, f);
      ASSERT_EQ(f.Key, want[i].key) << i;
      ASSERT_EQ(f.Size, want[i].size) << i;
      ASSERT_EQ(f.LastModified, want[i].lastModified) << i;
    }
  }
}

}  // namespace
}  // namespace kv::cos
