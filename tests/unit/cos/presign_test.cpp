#include "cos/presign.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cos/signer.hpp"
#include "platform/text.hpp"

namespace kv::cos {
namespace {

config::Config BucketConfig(std::string bucketURL = "") {
  config::Config cfg;
  cfg.SecretId = "AKIDexampleSecretId0123456789";
  cfg.SecretKey = "exampleSecretKey+/=0123456789abc";
  cfg.Bucket = "examplebucket-1250000000";
  cfg.Region = "ap-guangzhou";
  cfg.BucketURL = std::move(bucketURL);
  return cfg;
}

// The decoded query parameters of an address.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string q = url.substr(url.find('?') + 1);
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string::npos) amp = q.size();
    std::string piece = q.substr(start, amp - start);
    size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
    out[*platform::PercentDecode(name)] = *platform::PercentDecode(value);
    start = amp + 1;
  }
  return out;
}

constexpr std::int64_t kStep = 1700000400;  // a multiple of ten minutes
constexpr std::int64_t kNow = kStep + 123;

TEST(ObjectSignerTest, AddressCarriesTheSignatureOfTheDecodedPathHostAndImageQuery) {
  auto signer = ObjectSigner::Create(BucketConfig());
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  const std::string key = "photo/2024 旅行/IMG 1+1 (2).jpg";
  SignedAddress a = signer->Sign(key, "imageMogr2/thumbnail/500x", kNow);

  const std::string origin = "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com";
  EXPECT_EQ(a.url.substr(0, a.url.find('?')),
            origin + "/photo/2024%20%E6%97%85%E8%A1%8C/IMG%201%2B1%20%282%29.jpg");
  // The image-processing query comes first, exactly as the browser wrote it.
  EXPECT_EQ(a.url.substr(a.url.find('?'), 27), "?imageMogr2/thumbnail/500x&");
  EXPECT_EQ(a.expires, kStep + 3600);

  auto q = QueryOf(a.url);
  EXPECT_EQ(q["q-sign-algorithm"], "sha1");
  EXPECT_EQ(q["q-ak"], "AKIDexampleSecretId0123456789");
  EXPECT_EQ(q["q-sign-time"], "1700000340;1700004000");
  EXPECT_EQ(q["q-key-time"], "1700000340;1700004000");
  EXPECT_EQ(q["q-header-list"], "host");
  // Read back after decoding, the list holds the encoded, lower-cased name.
  EXPECT_EQ(q["q-url-param-list"], "imagemogr2%2fthumbnail%2f500x");

  SignInput in;
  in.method = "GET";
  in.path = "/" + key;
  in.params = {{"imageMogr2/thumbnail/500x", ""}};
  in.headers = {{"host", "examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com"}};
  in.secretId = "AKIDexampleSecretId0123456789";
  in.secretKey = "exampleSecretKey+/=0123456789abc";
  in.startTime = kStep - 60;
  in.endTime = kStep + 3600;
  EXPECT_EQ(q["q-signature"], SignRequest(in).signature);
  EXPECT_EQ(q.count("secret_key"), 0u);
  EXPECT_EQ(a.url.find("exampleSecretKey"), std::string::npos);
}

TEST(ObjectSignerTest, EscapedImageQueryStaysEscapedAndIsSignedDecoded) {
  auto signer = ObjectSigner::Create(BucketConfig());
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  const std::string sent = "imageMogr2/thumbnail/1280x720%3E/format/webp/quality/85";
  SignedAddress a = signer->Sign("photo/a.jpg", sent, kNow);
  EXPECT_EQ(a.url.substr(a.url.find('?') + 1, sent.size() + 1), sent + "&");
  auto q = QueryOf(a.url);
  // The storage decodes the name, then encodes it afresh for the signature: one "%3e" in the
  // list, not the "%253e" of signing the escape itself.
  EXPECT_EQ(q["q-url-param-list"],
            "imagemogr2%2fthumbnail%2f1280x720%3e%2fformat%2fwebp%2fquality%2f85");
  SignInput in;
  in.method = "get";
  in.path = "/photo/a.jpg";
  in.params = {{"imageMogr2/thumbnail/1280x720>/format/webp/quality/85", ""}};
  in.headers = {{"host", "examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com"}};
  in.secretId = "AKIDexampleSecretId0123456789";
  in.secretKey = "exampleSecretKey+/=0123456789abc";
  in.startTime = kStep - 60;
  in.endTime = kStep + 3600;
  EXPECT_EQ(q["q-signature"], SignRequest(in).signature);
}

TEST(ObjectSignerTest, BucketURLPathAndPortAreKept) {
  auto signer = ObjectSigner::Create(BucketConfig("http://127.0.0.1:9000/my%20bucket/"));
  ASSERT_TRUE(signer.ok()) << signer.error().message;
  SignedAddress a = signer->Sign("photo/a.png", "", kNow);
  EXPECT_EQ(a.url.rfind("http://127.0.0.1:9000/my%20bucket/photo/a.png?q-sign-algorithm=sha1&", 0),
            0u)
      << a.url;
  auto q = QueryOf(a.url);
  EXPECT_EQ(q["q-url-param-list"], "");
  SignInput in;
  in.method = "get";
  in.path = "/my bucket/photo/a.png";
  in.headers = {{"host", "127.0.0.1:9000"}};
  in.secretId = "AKIDexampleSecretId0123456789";
  in.secretKey = "exampleSecretKey+/=0123456789abc";
  in.startTime = kStep - 60;
  in.endTime = kStep + 3600;
  EXPECT_EQ(q["q-signature"], SignRequest(in).signature);
}

TEST(ObjectSignerTest, OneAddressPerTenMinuteStepAlwaysValidFiftyMinutesMore) {
  auto signer = ObjectSigner::Create(BucketConfig());
  ASSERT_TRUE(signer.ok());
  const std::string first = signer->Sign("photo/a.jpg", "", kStep).url;
  EXPECT_EQ(signer->Sign("photo/a.jpg", "", kStep + 599).url, first);
  EXPECT_NE(signer->Sign("photo/a.jpg", "", kStep + 600).url, first);
  EXPECT_NE(signer->Sign("photo/a.jpg", "", kStep - 1).url, first);
  for (std::int64_t now : {kStep, kStep + 1, kStep + 599, kStep + 600}) {
    SCOPED_TRACE(now);
    SignedAddress a = signer->Sign("photo/a.jpg", "", now);
    EXPECT_GT(a.expires - now, 3000);
    EXPECT_LE(a.expires - now, 3600);
  }
}

TEST(ObjectSignerTest, UnusableAddressIsAnError) {
  config::Config cfg = BucketConfig();
  cfg.Bucket = "bad bucket";
  auto signer = ObjectSigner::Create(cfg);
  ASSERT_FALSE(signer.ok());
  EXPECT_EQ(signer.error().message,
            "存储桶 'bad bucket' 与地域 'ap-guangzhou' 无法组成有效的 COS 访问地址");
}

}  // namespace
}  // namespace kv::cos
