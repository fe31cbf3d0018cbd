#include "cos/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kv::cos {
namespace {

// A GET Bucket answer in the shape the service documents for listing a bucket's objects.
constexpr const char* kDocPage = R"(<?xml version='1.0' encoding='utf-8' ?>
<ListBucketResult>
	<Name>examplebucket-1250000000</Name>
	<Prefix/>
	<Marker/>
	<MaxKeys>3</MaxKeys>
	<IsTruncated>true</IsTruncated>
	<NextMarker>example-object-3.jpg</NextMarker>
	<CommonPrefixes>
		<Prefix>example-folder-1/</Prefix>
	</CommonPrefixes>
	<Contents>
		<Key>example-object-1.jpg</Key>
		<LastModified>2020-12-08T12:05:00.000Z</LastModified>
		<ETag>&quot;0f0cd12c48979d1bf3f95255a36cb861&quot;</ETag>
		<Size>20</Size>
		<Owner>
			<ID>1250000000</ID>
			<DisplayName>1250000000</DisplayName>
		</Owner>
		<StorageClass>STANDARD</StorageClass>
	</Contents>
	<Contents>
		<Key>example-object-2.jpg</Key>
		<LastModified>2019-05-24T10:56:40Z</LastModified>
		<ETag>&quot;abc&quot;</ETag>
		<Size>0</Size>
		<StorageClass>INTELLIGENT_TIERING</StorageClass>
		<StorageTier>FREQUENT</StorageTier>
	</Contents>
	<Contents>
		<Key>example-object-3.jpg</Key>
		<LastModified>2020-12-10T03:37:30.000Z</LastModified>
		<Size>9223372036854775807</Size>
	</Contents>
</ListBucketResult>
)";

Result<ListPage> parse(std::string body) { return ParseListPage(body); }

TEST(ParseListPageTest, DocumentationShapedPage) {
  auto page = parse(kDocPage);
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->nextMarker, "example-object-3.jpg");
  ASSERT_EQ(page->contents.size(), 3u);
  EXPECT_EQ(page->contents[0].key, "example-object-1.jpg");
  EXPECT_EQ(page->contents[0].size, 20);
  EXPECT_EQ(page->contents[0].lastModified, "2020-12-08T12:05:00.000Z");
  EXPECT_EQ(page->contents[1].key, "example-object-2.jpg");
  EXPECT_EQ(page->contents[1].size, 0);
  EXPECT_EQ(page->contents[1].lastModified, "2019-05-24T10:56:40Z");
  EXPECT_EQ(page->contents[2].size, 9223372036854775807LL);
}

TEST(ParseListPageTest, LastPageWithoutNextMarker) {
  auto page = parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult><Name>b-1</Name><Prefix>photo/</Prefix><Marker>photo/a.jpg</Marker>"
      "<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>"
      "<Contents><Key>photo/b.jpg</Key><LastModified>2024-05-01T12:00:00.000Z</LastModified>"
      "<Size>5</Size></Contents></ListBucketResult>");
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_FALSE(page->truncated);
  EXPECT_EQ(page->nextMarker, "");
  ASSERT_EQ(page->contents.size(), 1u);
  EXPECT_EQ(page->contents[0].key, "photo/b.jpg");
}

TEST(ParseListPageTest, EmptyListing) {
  auto page = parse("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(page.ok());
  EXPECT_FALSE(page->truncated);
  EXPECT_TRUE(page->contents.empty());
}

TEST(ParseListPageTest, TruncatedWithoutNextMarker) {
  auto page = parse(
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<Contents><Key>a</Key><Size>1</Size><LastModified>x</LastModified></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->nextMarker, "");
  ASSERT_EQ(page->contents.size(), 1u);
}

TEST(ParseListPageTest, OnlyTheWordTrueTruncates) {
  for (const char* v : {"false", "", "TRUE", "True", "1", " true"}) {
    SCOPED_TRACE(v);
    auto page = parse(std::string("<ListBucketResult><IsTruncated>") + v +
                      "</IsTruncated></ListBucketResult>");
    ASSERT_TRUE(page.ok());
    EXPECT_FALSE(page->truncated);
  }
}

TEST(ParseListPageTest, EntitiesInKeys) {
  auto page = parse(
      "<ListBucketResult><IsTruncated>true</IsTruncated>"
      "<NextMarker>a&amp;b/&lt;c&gt;&quot;d&apos;.jpg</NextMarker>"
      "<Contents><Key>a&amp;b/&lt;c&gt;&quot;d&apos;.jpg</Key><Size>1</Size></Contents>"
      "<Contents><Key>&#x732B;&#29399; &#x41;.png</Key><Size>2</Size></Contents>"
      "<Contents><Key><![CDATA[raw <&> text]]></Key><Size>3</Size></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->nextMarker, "a&b/<c>\"d'.jpg");
  ASSERT_EQ(page->contents.size(), 3u);
  EXPECT_EQ(page->contents[0].key, "a&b/<c>\"d'.jpg");
  EXPECT_EQ(page->contents[1].key, "猫狗 A.png");
  EXPECT_EQ(page->contents[2].key, "raw <&> text");
}

TEST(ParseListPageTest, KeysTakenByteForByte) {
  auto page = parse(
      "<ListBucketResult>"
      "<Contents><Key> </Key><Size>1</Size></Contents>"
      "<Contents><Key>  lead and trail  </Key><Size>1</Size></Contents>"
      "<Contents><Key>line\r\nend</Key><Size>1</Size></Contents>"
      "<Contents><Key>照片/2024 旅行/IMG 0001 (1).jpg</Key><Size>1</Size></Contents>"
      "<Contents><Key></Key><Size>0</Size></Contents>"
      "<Contents><Size>0</Size></Contents>"
      "</ListBucketResult>");
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->contents.size(), 6u);
  EXPECT_EQ(page->contents[0].key, " ");
  EXPECT_EQ(page->contents[1].key, "  lead and trail  ");
  EXPECT_EQ(page->contents[2].key, "line\r\nend");
  EXPECT_EQ(page->contents[3].key, "照片/2024 旅行/IMG 0001 (1).jpg");
  EXPECT_EQ(page->contents[4].key, "");
  EXPECT_EQ(page->contents[5].key, "");
}

TEST(ParseListPageTest, NotXML) {
  for (const char* body : {"", "not xml at all", "<ListBucketResult><Contents>", "{\"json\": true}",
                           "<a></b>", "<?xml version='1.0'?>"}) {
    SCOPED_TRACE(body);
    auto page = parse(body);
    ASSERT_FALSE(page.ok());
    EXPECT_TRUE(page.error().message.rfind("无法解析列表响应 XML: ", 0) == 0 ||
                page.error().message == "列表响应中缺少 ListBucketResult 元素")
        << page.error().message;
  }
  auto page = parse("<ListBucketResult><Contents>");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().message.rfind("无法解析列表响应 XML: ", 0), 0u) << page.error().message;
}

TEST(ParseListPageTest, MissingRoot) {
  for (const char* body : {"<?xml version='1.0'?><Error><Code>AccessDenied</Code></Error>",
                           "<ListAllMyBucketsResult/>", "<listbucketresult/>"}) {
    SCOPED_TRACE(body);
    auto page = parse(body);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "列表响应中缺少 ListBucketResult 元素");
  }
}

TEST(ParseListPageTest, BadSize) {
  struct Row {
    const char* size;
    const char* want;
  };
  const Row rows[] = {
      {"", "对象 k.jpg 的大小无效: ''"},
      {"abc", "对象 k.jpg 的大小无效: 'abc'"},
      {"12a", "对象 k.jpg 的大小无效: '12a'"},
      {" 12", "对象 k.jpg 的大小无效: ' 12'"},
      {"1.5", "对象 k.jpg 的大小无效: '1.5'"},
      {"+1", "对象 k.jpg 的大小无效: '+1'"},
      {"99999999999999999999", "对象 k.jpg 的大小无效: '99999999999999999999'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    auto page = parse(std::string("<ListBucketResult><Contents><Key>k.jpg</Key><Size>") + r.size +
                      "</Size></Contents></ListBucketResult>");
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, r.want);
  }
  auto missing =
      parse("<ListBucketResult><Contents><Key>k.jpg</Key></Contents></ListBucketResult>");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "对象 k.jpg 的大小无效: ''");
}

// --- SortFileInfos ----------------------------------------------------------------------

models::FileInfo rec(const char* name, const char* time) {
  models::FileInfo f;
  f.Name = name;
  f.Key = std::string("photo/") + name;
  f.LastModified = time;
  return f;
}

std::vector<std::string> names(const std::vector<models::FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

TEST(SortFileInfosTest, NewestFirst) {
  std::vector<models::FileInfo> files = {
      rec("old", "2020-01-01T00:00:00Z"),
      rec("new", "2024-05-01T12:00:00Z"),
      rec("mid", "2022-06-15T08:30:00.000Z"),
  };
  SortFileInfos(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(files[0].Key, "photo/new");  // whole records move
  EXPECT_EQ(files[0].LastModified, "2024-05-01T12:00:00Z");
}

TEST(SortFileInfosTest, FractionsAndOffsetsComparedAsInstants) {
  std::vector<models::FileInfo> files = {
      rec("a", "2024-05-01T12:00:00.100Z"),
      rec("b", "2024-05-01T20:00:00.200+08:00"),  // 12:00:00.2Z
      rec("c", "2024-05-01T12:00:00Z"),
      rec("d", "2024-05-01T07:00:00.999-05:00"),  // 12:00:00.999Z
      rec("e", "2024-05-01T13:00:00+02:00"),      // 11:00:00Z
  };
  SortFileInfos(files);
  EXPECT_EQ(names(files), (std::vector<std::string>{"d", "b", "a", "c", "e"}));
}

TEST(SortFileInfosTest, UnparsableLastOrderedByName) {
  std::vector<models::FileInfo> files = {
      rec("zeta", "yesterday"),
      rec("beta", "2024-02-30T00:00:00Z"),
      rec("old", "2000-01-01T00:00:00Z"),
      rec("Alpha", ""),
      rec("new", "2024-05-01T00:00:00Z"),
      rec("alpha", "2024-05-01T00:00:00"),
      rec("猫", "not a time"),
  };
  SortFileInfos(files);
  // Names compare byte by byte: upper case before lower case, UTF-8 after ASCII.
  EXPECT_EQ(names(files),
            (std::vector<std::string>{"new", "old", "Alpha", "alpha", "beta", "zeta", "猫"}));
}

TEST(SortFileInfosTest, EmptyAndSingle) {
  std::vector<models::FileInfo> none;
  SortFileInfos(none);
  EXPECT_TRUE(none.empty());
  std::vector<models::FileInfo> one = {rec("x", "bad")};
  SortFileInfos(one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Name, "x");
}

TEST(SortFileInfosTest, EqualTimesKeepEveryRecord) {
  std::vector<models::FileInfo> files;
  for (int i = 0; i < 100; ++i) {
    files.push_back(rec(("f" + std::to_string(i)).c_str(),
                        i % 2 ? "2024-05-01T00:00:00Z" : "2024-05-01T08:00:00+08:00"));
  }
  files.push_back(rec("newest", "2024-05-02T00:00:00Z"));
  SortFileInfos(files);
  ASSERT_EQ(files.size(), 101u);
  EXPECT_EQ(files[0].Name, "newest");
  std::vector<std::string> rest;
  for (size_t i = 1; i < files.size(); ++i) rest.push_back(files[i].Name);
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back("f" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rest, want);
}

TEST(SortFileInfosTest, RandomOrdersGiveTheOneExpectedOrder) {
  // Distinct instants and distinct names fix the order completely, so every shuffle must come
  // out the same; the records must move whole.
  std::vector<models::FileInfo> want;
  for (int i = 0; i < 400; ++i) {  // newest first: 2024-01-01 plus (400 - i) minutes
    int minutes = 400 - i;
    char time[64];
    std::snprintf(time, sizeof time, "2024-01-01T%02d:%02d:00%s", minutes / 60, minutes % 60,
                  i % 3 == 0 ? ".000Z" : (i % 3 == 1 ? "+00:00" : "Z"));
    models::FileInfo f = rec(("t" + std::to_string(i)).c_str(), time);
    f.Size = i;
    want.push_back(f);
  }
  for (int i = 0; i < 50; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%03d", i);
    models::FileInfo f = rec(name, i % 2 ? "" : "garbage");
    f.Size = 1000 + i;
    want.push_back(f);
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<models::FileInfo> files = want;
    std::shuffle(files.begin(), files.end(), rng);
    SortFileInfos(files);
    ASSERT_EQ(files.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(files[i].Name, want[i].Name) << i;
      ASSERT_EQ(files[i].Key, want[i].Key) << i;
      ASSERT_EQ(files[i].Size, want[i].Size) << i;
      ASSERT_EQ(files[i].LastModified, want[i].LastModified) << i;
    }
  }
}

}  // namespace
}  // namespace kv::cos
