/*
 * Checks the functions that build addresses from the configuration and from object keys.
 * NormalizeDomain tidies a typed domain, and BuildBaseURL chooses between custom domain, bucket
 * address and default host, in that order, ending in one slash. DefaultBucketHost and
 * ResolveBucketAddress validate their input and report an error instead of building a broken
 * address, while HttpPictureOrigin names the origin of the pictures when it is plain http. The
 * escape functions differ in how they treat a space and a slash, and the expected strings fix
 * those differences byte by byte.
 */
#include "cos/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace kv::cos {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(NormalizeDomainTest, Table) {
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n\v\f", ""},
      {"cdn.example.com", "https://cdn.example.com"},
      {"  cdn.example.com/  ", "https://cdn.example.com"},
      {"cdn.example.com/photos/", "https://cdn.example.com/photos"},
      {" cdn.example.com/photos/// ", "https://cdn.example.com/photos"},
      {"https://cdn.example.com", "https://cdn.example.com"},
      {"https://cdn.example.com/", "https://cdn.example.com"},
      {"http://cdn.example.com/", "http://cdn.example.com"},
      {"HTTP://cdn.example.com", "HTTP://cdn.example.com"},
      {"HttPs://CDN.example.com/A/", "HttPs://CDN.example.com/A"},
      {"\thttp://cdn.example.com:8080/x//\n", "http://cdn.example.com:8080/x"},
      {"ftp://cdn.example.com", "https://ftp://cdn.example.com"},
      {"//cdn.example.com", "https:////cdn.example.com"},
      {"http:/cdn", "https://http:/cdn"},
      {"https://", "https:"},
      {"/", "https:"},
      {"图片.example.com", "https://图片.example.com"},
      // non-ASCII white space: the full-width space of Chinese input methods, no-break space
      {"\u3000cdn.example.com\u3000", "https://cdn.example.com"},
      {"\u00A0 cdn.example.com/\u00A0", "https://cdn.example.com"},
      {"\u3000\u2003\u0085", ""},
      {" \u202Fhttp://cdn.example.com/\u2028\u205F", "http://cdn.example.com"},
      {"cdn.example.com/\u3000/", "https://cdn.example.com/\u3000"},  // only at the ends
      {"cdn\u3000.example.com", "https://cdn\u3000.example.com"},
      {"\u3001cdn.example.com", "https://\u3001cdn.example.com"},  // U+3001 is no space
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(NormalizeDomain(tc.in), tc.want);
  }
}

config::Config bucketConfig() {
  config::Config c;
  c.Bucket = "examplebucket-1250000000";
  c.Region = "ap-guangzhou";
  return c;
}

TEST(BuildBaseURLTest, DefaultHost) {
  auto c = bucketConfig();
  EXPECT_EQ(BuildBaseURL(c), "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/");
  // A domain of white space counts as not set, so the default host is used.
  c.CustomDomain = "   ";
  EXPECT_EQ(BuildBaseURL(c), "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/");
}

TEST(BuildBaseURLTest, CustomDomainWins) {
  auto c = bucketConfig();
  c.CustomDomain = "  cdn.example.com/gallery/ ";
  EXPECT_EQ(BuildBaseURL(c), "https://cdn.example.com/gallery/");
  c.CustomDomain = "http://cdn.example.com";
  EXPECT_EQ(BuildBaseURL(c), "http://cdn.example.com/");
  // Setting the bucket address as well changes nothing, since the custom domain is preferred.
  c.BucketURL = "http://127.0.0.1:9000";
  EXPECT_EQ(BuildBaseURL(c), "http://cdn.example.com/");
}

TEST(BuildBaseURLTest, BucketURLWhenNoCustomDomain) {
  auto c = bucketConfig();
  c.BucketURL = "http://127.0.0.1:9000";
  EXPECT_EQ(BuildBaseURL(c), "http://127.0.0.1:9000/");
  // Repeated trailing slashes collapse into one, so a key can be appended directly.
  c.BucketURL = "http://127.0.0.1:9000/bucket//";
  EXPECT_EQ(BuildBaseURL(c), "http://127.0.0.1:9000/bucket/");
  c.CustomDomain = " \t ";
  EXPECT_EQ(BuildBaseURL(c), "http://127.0.0.1:9000/bucket/");
}

TEST(EncodeKeyToURLTest, Table) {
  // Slashes are kept wherever they stand, doubled or leading ones included, because they are part
  // of the key. A space becomes '+', and a real '+' becomes %2B, so the two stay distinct.
  // Encoding works on bytes, not characters: the lone byte 0xFF, which is no valid UTF-8, simply
  // gives %FF.
  const Case cases[] = {
      {"", ""},
      {"a.jpg", "a.jpg"},
      {"photo/2024/my pic (1).JPG", "photo/2024/my+pic+%281%29.JPG"},
      {"photo//a.jpg", "photo//a.jpg"},
      {"/a.jpg", "/a.jpg"},
      {"//", "//"},
      {"/", "/"},
      {"a/", "a/"},
      {"照片/猫.heic", "%E7%85%A7%E7%89%87/%E7%8C%AB.heic"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"(", "%28"},
      {")", "%29"},
      {"!", "%21"},
      {"'", "%27"},
      {"*", "%2A"},
      {"&", "%26"},
      {"=", "%3D"},
      {"+", "%2B"},
      {",", "%2C"},
      {";", "%3B"},
      {":", "%3A"},
      {"@", "%40"},
      {"$", "%24"},
      {"?", "%3F"},
      {"#", "%23"},
      {"%", "%25"},
      {"\"", "%22"},
      {"<>", "%3C%3E"},
      {"[]{}|\\^`", "%5B%5D%7B%7D%7C%5C%5E%60"},
      {"\t\n", "%09%0A"},
      {"\x7f", "%7F"},
      {"\xFF", "%FF"},
      {"a+b&c=d;e,f/ë~*!'()[]%?#/z 1+2=3",
       "a%2Bb%26c%3Dd%3Be%2Cf/%C3%AB~%2A%21%27%28%29%5B%5D%25%3F%23/z+1%2B2%3D3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(EncodeKeyToURL(tc.in), tc.want);
  }
}

TEST(EscapeTest, QueryAndSign) {
  struct Row {
    // One input, two encodings: in these rows they differ for the space alone, '+' in a query and
    // %20 for signing.
    std::string in, query, sign;
  };
  // A '%' is itself escaped, so "%20" becomes "%2520": input that is already encoded gets encoded
  // again. The NUL row needs the explicit length, since a plain literal would end at the zero byte
  // and give an empty string.
  const Row rows[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"1+1=2", "1%2B1%3D2", "1%2B1%3D2"},
      {"照片", "%E7%85%A7%E7%89%87", "%E7%85%A7%E7%89%87"},
      {"%20", "%2520", "%2520"},
      {std::string("\0", 1), "%00", "%00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(QueryEscape(r.in), r.query);
    EXPECT_EQ(SignEscape(r.in), r.sign);
  }
  // Every printable ASCII character outside the unreserved set is escaped, upper-case hex.
  for (int c = 0x21; c < 0x7f; ++c) {
    // The loop starts at 0x21, leaving out the space, for which the two functions disagree. The
    // argument stays within 0x21 to 0x7e, a range isalnum accepts.
    bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    std::string s(1, static_cast<char>(c));
    SCOPED_TRACE(s);
    if (unreserved) {
      EXPECT_EQ(SignEscape(s), s);
    } else {
      // Room for '%', two hex digits and the terminating zero: 0x21 gives "%21".
      char want[4];
      std::snprintf(want, sizeof want, "%%%02X", c);
      EXPECT_EQ(SignEscape(s), want);
      EXPECT_EQ(QueryEscape(s), want);
    }
  }
}

TEST(DefaultBucketHostTest, Good) {
  struct Row {
    const char* bucket;
    const char* region;
    const char* want;
  };
  // Letter case is kept, as in "Photos", and a single character is long enough for either part.
  const Row rows[] = {
      {"examplebucket-1250000000", "ap-beijing",
       "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
      {"Photos-1250000000", "na-ashburn", "Photos-1250000000.cos.na-ashburn.myqcloud.com"},
      {"b", "r", "b.cos.r.myqcloud.com"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bucket + std::string(" / ") + r.region);
    auto host = DefaultBucketHost(r.bucket, r.region);
    if (r.want == nullptr) {
      EXPECT_FALSE(host.ok());
    } else {
      ASSERT_TRUE(host.ok()) << host.error().message;
      EXPECT_EQ(*host, r.want);
    }
  }
}

TEST(DefaultBucketHostTest, Bad) {
  struct Row {
    std::string bucket, region;
  };
  // Both parts have to be non-empty, made of ASCII letters, digits and hyphens, and may not begin
  // or end with a hyphen. Other characters could move the borders of the host once joined: a slash
  // ends it, '@' ends a user part, ':' starts a port and a dot adds a label.
  const Row rows[] = {
      {"", "ap-beijing"},
      {"b-1", ""},
      {"-b-1", "ap-beijing"},
      {"b-1-", "ap-beijing"},
      {"b-1", "-ap"},
      {"b-1", "ap-"},
      {"b_1", "ap-beijing"},
      {"b.1", "ap-beijing"},
      {"b 1", "ap-beijing"},
      {"b-1/x", "ap-beijing"},
      {"b-1", "ap-beijing.evil.com"},
      {"b-1", "ap-beijing/"},
      {"b-1", "ap-bei:jing"},
      {"b-1@evil", "ap-beijing"},
      {"桶-1", "ap-beijing"},
      {"b-1", "ap-beijing\n"},
  };
  for (const auto& r : rows) {
    // The brackets make empty names and trailing white space visible in the failure output.
    SCOPED_TRACE("[" + r.bucket + "] [" + r.region + "]");
    auto host = DefaultBucketHost(r.bucket, r.region);
    ASSERT_FALSE(host.ok()) << *host;
    // The message repeats both names exactly as given, even when one is empty.
    EXPECT_EQ(host.error().message,
              "存储桶 '" + r.bucket + "' 与地域 '" + r.region + "' 无法组成有效的 COS 访问地址");
  }
}

TEST(EncodeKeyToPathTest, SpaceIsPercentTwentyAndSlashesStay) {
  // Unlike EncodeKeyToURL, a space becomes %20 here; '+' is %2B in both, and slashes stay.
  const Case cases[] = {
      {"photo/my pic (1).JPG", "photo/my%20pic%20%281%29.JPG"},
      {"照片/a+b.png", "%E7%85%A7%E7%89%87/a%2Bb.png"},
      {"a//b/", "a//b/"},
      {"/lead", "/lead"},
      {"q?#%&=.jpg", "q%3F%23%25%26%3D.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeKeyToPath(c.in), c.want);
  }
}

TEST(ResolveBucketAddressTest, DefaultHostOrBucketURL) {
  config::Config cfg;
  cfg.Bucket = "b-1250000000";
  cfg.Region = "ap-beijing";
  auto a = ResolveBucketAddress(cfg);
  ASSERT_TRUE(a.ok()) << a.error().message;
  // The origin has no trailing slash and the path begins with one, so the two can be joined as
  // they are.
  EXPECT_EQ(a->origin, "https://b-1250000000.cos.ap-beijing.myqcloud.com");
  EXPECT_EQ(a->host, "b-1250000000.cos.ap-beijing.myqcloud.com");
  EXPECT_EQ(a->path, "/");

  cfg.BucketURL = "http://127.0.0.1:9000/my%20bucket//";
  a = ResolveBucketAddress(cfg);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->origin, "http://127.0.0.1:9000");
  // The port belongs to the host. The path below keeps its percent-encoding and ends in a single
  // slash.
  EXPECT_EQ(a->host, "127.0.0.1:9000");
  EXPECT_EQ(a->path, "/my%20bucket/");

  // Another scheme, an empty host, a space in the host, a user part and a query are each refused.
  // Bucket and region are still valid at this point, so this also shows that a bad bucket address
  // is reported and not replaced by the default host.
  for (const char* bad : {"ftp://x", "http://", "http://a b/", "http://u@h/", "http://h/p?q"}) {
    SCOPED_TRACE(bad);
    cfg.BucketURL = bad;
    a = ResolveBucketAddress(cfg);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message, std::string("bucket_url '") + bad + "' 不是有效的 http(s) 地址");
  }
}

TEST(HttpPictureOriginTest, OnlyPlainHttpOriginsOfWherePicturesComeFrom) {
  struct Row {
    const char* bucketURL;
    const char* customDomain;
    bool privateBucket;
    const char* want;
  };
  // The result is scheme, host and port without the path, with the scheme lower-cased, or an empty
  // string when the pictures come over https. A custom domain without a scheme counts as https, as
  // does the default host. In the last two rows the same settings give different answers: the
  // private bucket uses its http address, the public one the https custom domain.
  const Row rows[] = {
      {"", "", false, ""},
      {"", "", true, ""},
      {"http://127.0.0.1:9000/b", "", false, "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/b", "", true, "http://127.0.0.1:9000"},
      {"https://cos.example.com", "", false, ""},
      {"", "HTTP://cdn.example.com:8080/pics/", false, "http://cdn.example.com:8080"},
      {"", "cdn.example.com", false, ""},
      // A private bucket's pictures come from the bucket, whatever the custom domain says.
      {"", "http://cdn.example.com", true, ""},
      {"http://127.0.0.1:9000", "https://cdn.example.com", true, "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000", "https://cdn.example.com", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.bucketURL) + " | " + r.customDomain + " | " +
                 (r.privateBucket ? "private" : "public"));
    config::Config cfg;
    cfg.Bucket = "b-1250000000";
    cfg.Region = "ap-beijing";
    cfg.BucketURL = r.bucketURL;
    cfg.CustomDomain = r.customDomain;
    cfg.PrivateBucket = r.privateBucket;
    EXPECT_EQ(HttpPictureOrigin(cfg), r.want);
  }
}

}  // namespace
}  // namespace kv::cos
