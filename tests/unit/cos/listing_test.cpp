#include "cos/listing.hpp"

#include <gtest/gtest.h>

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
  // The ETag names the object's version without the quotes it is written with.
  EXPECT_EQ(page->contents[0].etag, "0f0cd12c48979d1bf3f95255a36cb861");
  EXPECT_EQ(page->contents[1].etag, "abc");
  EXPECT_EQ(page->contents[2].etag, "");
}

TEST(ParseListPageTest, ETagQuotesRemovedOnlyAsAPair) {
  const std::pair<std::string, std::string> rows[] = {
      {"&quot;5d41402abc4b2a76b9719d911017c592-3&quot;", "5d41402abc4b2a76b9719d911017c592-3"},
      {"plain", "plain"},
      {"&quot;", "\""},
      {"&quot;&quot;", ""},
      {"&quot;half", "\"half"},
  };
  for (const auto& [written, want] : rows) {
    SCOPED_TRACE(written);
    auto page = parse(
        "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>k</Key>"
        "<ETag>" +
        written + "</ETag><Size>1</Size></Contents></ListBucketResult>");
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->contents.size(), 1u);
    EXPECT_EQ(page->contents[0].etag, want);
  }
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

}  // namespace
}  // namespace kv::cos
