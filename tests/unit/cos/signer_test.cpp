/*
 * Checks SignRequest against fixed vectors, following a request through its intermediate strings
 * to the final signature. Names and values are encoded, names lower-cased and sorted, and the
 * results joined with method and path into httpString; a digest of that goes into stringToSign
 * together with the key time, and the signature is made from stringToSign and the sign key.
 * Because the intermediate fields are compared as well, a mismatch shows at which stage the result
 * first went astray. Later tests isolate single rules: empty parts, name ordering and the letter
 * case of the method.
 */
#include "cos/signer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv::cos {
namespace {

// The upload example of the service's public request-signature documentation (a PUT with ACL
// headers); key time, sign key and signature are the values documented there.
TEST(SignRequestTest, ExampleAUpload) {
  SignInput in;
  in.method = "PUT";
  in.path = "/exampleobject(腾讯云)";
  // The headers are given unsorted and in mixed case on purpose of the check: the signer has to
  // produce the lower-case, sorted list expected below, starting with content-length although Date
  // comes first here.
  in.headers = {
      {"Date", "Thu, 16 May 2019 06:45:51 GMT"},
      {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
      {"Content-Type", "text/plain"},
      {"Content-Length", "13"},
      {"Content-MD5", "mQ/fVh815F3k6TAUm8m0eg=="},
      {"x-cos-acl", "private"},
      {"x-cos-grant-read", "uin=\"100000000011\""},
  };
  in.secretId = "AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c";
  in.secretKey = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";
  in.startTime = 1557989151;
  in.endTime = 1557996351;
  Signature s = SignRequest(in);
  // The key time is the start and end joined by a semicolon, here 7200 seconds apart.
  EXPECT_EQ(s.keyTime, "1557989151;1557996351");
  EXPECT_EQ(s.signKey, "eba0344084c261bfc8c658e45c1d513bc4cf6147");
  EXPECT_EQ(s.urlParamList, "");
  EXPECT_EQ(s.httpParameters, "");
  EXPECT_EQ(s.headerList,
            "content-length;content-md5;content-type;date;host;x-cos-acl;x-cos-grant-read");
  // Header values are percent-encoded while their case is kept: the slash and the two '=' of the
  // Content-MD5 value become %2F and %3D%3D, and the quotes around the grant id become %22.
  EXPECT_EQ(
      s.httpHeaders,
      "content-length=13&content-md5=mQ%2FfVh815F3k6TAUm8m0eg%3D%3D&content-type=text%2Fplain&"
      "date=Thu%2C%2016%20May%202019%2006%3A45%3A51%20GMT&host=examplebucket-1250000000.cos."
      "ap-beijing.myqcloud.com&x-cos-acl=private&x-cos-grant-read=uin%3D%22100000000011%22");
  // The method is lower-cased and the path goes in raw, non-ASCII text and parentheses included.
  // The empty line after it is the parameter part, which is present even with no parameters. This
  // checks a prefix; the digest in stringToSign covers the remainder.
  EXPECT_EQ(s.httpString.rfind("put\n/exampleobject(腾讯云)\n\ncontent-length=13&", 0), 0u)
      << s.httpString;
  // Three lines, each closed by a line feed: the algorithm, the key time and the 40-digit digest
  // of httpString. Dropping the last line feed would change the signature.
  EXPECT_EQ(s.stringToSign,
            "sha1\n1557989151;1557996351\n8b2751e77f43a0995d6e9eb9477f4b685cca4172\n");
  EXPECT_EQ(s.signature, "3b8851a11a569213c17ba8fa7dcf2abec6935172");
  // The authorization text repeats the key time as sign time and keeps the empty url-param-list as
  // a bare "name=" entry.
  EXPECT_EQ(
      s.authorization,
      "q-sign-algorithm=sha1&q-ak=AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c&"
      "q-sign-time=1557989151;1557996351&q-key-time=1557989151;1557996351&"
      "q-header-list=content-length;content-md5;content-type;date;host;x-cos-acl;"
      "x-cos-grant-read&q-url-param-list=&q-signature=3b8851a11a569213c17ba8fa7dcf2abec6935172");
}

// Example B: the documentation's download example.
TEST(SignRequestTest, ExampleBDownload) {
  SignInput in;
  in.method = "GET";
  in.path = "/exampleobject(腾讯云)";
  // Given in the reverse of the expected order: response-cache-control has to sort ahead of
  // response-content-type in both the name list and the joined parameters.
  in.params = {
      {"response-content-type", "application/octet-stream"},
      {"response-cache-control", "max-age=600"},
  };
  in.headers = {
      {"Date", "Thu, 16 May 2019 06:55:53 GMT"},
      {"Host", "examplebucket-1250000000.cos.ap-beijing.myqcloud.com"},
  };
  in.secretId = "AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c";
  in.secretKey = "BQVER16l1b9kFNSQOitCOgVbedMXGSyi";
  in.startTime = 1557989753;
  in.endTime = 1557996953;
  Signature s = SignRequest(in);
  // Differs from the sign key of the upload example although the secret key is the same, because
  // the key time enters its computation.
  EXPECT_EQ(s.signKey, "93f15e921b84c9134f316283f17ffdd243620569");
  EXPECT_EQ(s.urlParamList, "response-cache-control;response-content-type");
  EXPECT_EQ(
      s.httpParameters,
      "response-cache-control=max-age%3D600&response-content-type=application%2Foctet-stream");
  EXPECT_EQ(s.headerList, "date;host");
  EXPECT_EQ(s.stringToSign,
            "sha1\n1557989753;1557996953\n54ecfe22f59d3514fdc764b87a32d8133ea611e6\n");
  EXPECT_EQ(s.signature, "01681b8c9d798a678e43b685a9f1bba0f6c0e012");
  EXPECT_EQ(s.authorization,
            "q-sign-algorithm=sha1&q-ak=AKYIRah5evwswVqWfp9EegxTZOmAqdwp6J4c&"
            "q-sign-time=1557989753;1557996953&q-key-time=1557989753;1557996953&"
            "q-header-list=date;host&q-url-param-list=response-cache-control;"
            "response-content-type&q-signature=01681b8c9d798a678e43b685a9f1bba0f6c0e012");
}

// Example C: the C++ SDK's unit-test vectors.
struct SdkCase {
  const char* name;
  // Headers and parameters may be empty; each row compares just the final signature, so a failure
  // here does not tell which stage differed.
  NameValues headers;
  NameValues params;
  const char* signature;
};

TEST(SignRequestTest, ExampleCSdkVectors) {
  const SdkCase cases[] = {
      {"headers and params",
       {{"host", "hostname_test"}, {"x-cos-meta-xx", "meta_test"}},
       {{"first_param", "first_value"}, {"second_param", "second_value"}},
       "7686473b75487163d6e204d3c68e5c3b74e06164"},
      {"headers only",
       {{"host", "hostname_test"}, {"x-cos-meta-xx", "meta_test"}},
       {},
       "8e196637993353bdff2466e0d34034130c9a2aca"},
      {"nothing signed", {}, {}, "122c75ad3f7c230b8cc88f4f38410b9d3d347997"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignInput in;
    in.method = "GET";
    // The path has no leading slash and must be signed as given; adding one would change all three
    // signatures.
    in.path = "xxxx";
    in.headers = tc.headers;
    in.params = tc.params;
    in.secretId = "access_key_test";
    in.secretKey = "secret_key_test";
    in.startTime = 1502493430;
    in.endTime = 1502573430;
    EXPECT_EQ(SignRequest(in).signature, tc.signature);
  }
}

// Example D: listing requests, as the official Python SDK signs them.
struct ListingCase {
  // The expected strings are stored per row, while the parts that do not vary between rows are
  // written out in the loop.
  const char* name;
  const char* method;
  NameValues params;
  const char* urlParamList;
  const char* httpParameters;
  const char* signature;
};

TEST(SignRequestTest, ExampleDListingVectors) {
  // Holds characters with a meaning in addresses, plus one two-byte UTF-8 letter spelled as hex
  // escapes. A hex escape runs on over following hex digits, so the character after \xAB must not
  // be one; '~' is fine.
  const std::string odd = "a+b&c=d;e,f/\xC3\xAB~*!'()[]%?#";
  // Parameters are listed unsorted, and the expected strings show the sorted form: prefix,
  // max-keys, marker turns into marker, max-keys, prefix. A parameter with an empty value is still
  // signed, as "delimiter=". Slashes inside values are encoded too, so "photo/" gives "photo%2F".
  const ListingCase cases[] = {
      {"HEAD", "HEAD", {}, "", "", "05c417800820b40412db0676da2074b350103721"},
      {"GET first page",
       "GET",
       {{"prefix", "photo/"}, {"max-keys", "1000"}},
       "max-keys;prefix",
       "max-keys=1000&prefix=photo%2F",
       "15ee400b2eee2a1ff92f1d70be536943968645a3"},
      {"GET with marker",
       "GET",
       {{"prefix", "photo/"}, {"max-keys", "1000"}, {"marker", "photo/2024/05/img_001000.jpg"}},
       "marker;max-keys;prefix",
       "marker=photo%2F2024%2F05%2Fimg_001000.jpg&max-keys=1000&prefix=photo%2F",
       "2e5a3d32d0768d67e0086a5054b66278614a4f7f"},
      {"GET max-keys 1",
       "GET",
       {{"prefix", "photo/"}, {"max-keys", "1"}},
       "max-keys;prefix",
       "max-keys=1&prefix=photo%2F",
       "6f532319450a9d263ab49af133d2ff227e8a07fd"},
      {"GET Chinese prefix, empty values",
       "GET",
       {{"prefix", "照片/2024 旅行/"},
        {"delimiter", ""},
        {"marker", ""},
        {"max-keys", "1000"},
        {"encoding-type", "url"}},
       "delimiter;encoding-type;marker;max-keys;prefix",
       "delimiter=&encoding-type=url&marker=&max-keys=1000&prefix=%E7%85%A7%E7%89%87%2F2024%20%E6"
       "%97%85%E8%A1%8C%2F",
       "161a4c521eb1f5efe796727b0b92d539bda55242"},
      {"GET Chinese marker",
       "GET",
       {{"prefix", "照片/2024 旅行/"},
        {"delimiter", ""},
        {"marker", "照片/2024 旅行/IMG 0001 (1).jpg"},
        {"max-keys", "1"},
        {"encoding-type", "url"}},
       "delimiter;encoding-type;marker;max-keys;prefix",
       "delimiter=&encoding-type=url&marker=%E7%85%A7%E7%89%87%2F2024%20%E6%97%85%E8%A1%8C%2FIMG"
       "%200001%20%281%29.jpg&max-keys=1&prefix=%E7%85%A7%E7%89%87%2F2024%20%E6%97%85%E8%A1%8C%2F",
       "097f0a6bc412c74247d95b42929575842b02d21e"},
      {"GET special characters",
       "GET",
       {{"prefix", odd},
        {"marker", odd + "/z 1+2=3"},
        {"delimiter", ""},
        {"max-keys", "1000"},
        {"encoding-type", "url"}},
       "delimiter;encoding-type;marker;max-keys;prefix",
       "delimiter=&encoding-type=url&marker=a%2Bb%26c%3Dd%3Be%2Cf%2F%C3%AB~%2A%21%27%28%29%5B%5D%25"
       "%3F%23%2Fz%201%2B2%3D3&max-keys=1000&prefix=a%2Bb%26c%3Dd%3Be%2Cf%2F%C3%AB~%2A%21%27%28%29"
       "%5B%5D%25%3F%23",
       "fe72e2828f13dd643a74634ac51f37267bc2ba08"},
  };
  const std::string host = "examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SignInput in;
    in.method = tc.method;
    in.path = "/";
    in.params = tc.params;
    in.headers = {{"host", host}};
    in.secretId = "AKIDexampleSecretId0123456789";
    in.secretKey = "exampleSecretKey+/=0123456789abc";
    in.startTime = 1699999940;
    in.endTime = 1700010000;
    Signature s = SignRequest(in);
    EXPECT_EQ(s.keyTime, "1699999940;1700010000");
    // One sign key serves all rows: it depends on the secret key and the key time, and neither the
    // method nor the parameters change it.
    EXPECT_EQ(s.signKey, "38f559a3c26840511d513d9966f45f81e132ae31");
    EXPECT_EQ(s.urlParamList, tc.urlParamList);
    EXPECT_EQ(s.httpParameters, tc.httpParameters);
    EXPECT_EQ(s.headerList, "host");
    EXPECT_EQ(s.httpHeaders, "host=" + host);
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address. For the HEAD row the parameter line is empty, giving "head", "/", an empty line
    // and the host line.
    EXPECT_EQ(s.httpString, std::string(std::string_view(tc.method) == "HEAD" ? "head" : "get") +
                                "\n/\n" + tc.httpParameters + "\nhost=" + host + "\n");
    EXPECT_EQ(s.signature, tc.signature);
    // The leading std::string is needed because two char pointers cannot be joined with '+'.
    EXPECT_EQ(s.authorization,
              std::string("q-sign-algorithm=sha1&q-ak=AKIDexampleSecretId0123456789&q-sign-time="
                          "1699999940;1700010000&q-key-time=1699999940;1700010000&q-header-list="
                          "host&q-url-param-list=") +
                  tc.urlParamList + "&q-signature=" + tc.signature);
  }
}

TEST(SignRequestTest, ExampleDSecondRowStrings) {
  SignInput in;
  in.method = "GET";
  in.path = "/";
  in.params = {{"prefix", "photo/"}, {"max-keys", "1000"}};
  in.headers = {{"host", "examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com"}};
  in.secretId = "AKIDexampleSecretId0123456789";
  in.secretKey = "exampleSecretKey+/=0123456789abc";
  in.startTime = 1699999940;
  in.endTime = 1700010000;
  Signature s = SignRequest(in);
  // The same request as the "GET first page" row, with the expected text written out in full
  // instead of being assembled from the row, and with stringToSign checked as well.
  EXPECT_EQ(s.httpString,
            "get\n/\nmax-keys=1000&prefix=photo%2F\n"
            "host=examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com\n");
  EXPECT_EQ(s.stringToSign,
            "sha1\n1699999940;1700010000\n3cf8f766bb479be377844da9f5a5ae5932ef52c9\n");
  EXPECT_EQ(s.signature, "15ee400b2eee2a1ff92f1d70be536943968645a3");
}

TEST(SignRequestTest, EmptyHeadString) {
  SignInput in;
  in.method = "HEAD";
  in.path = "/";
  // Id and times stay unset because the strings compared here do not contain them.
  in.secretKey = "k";
  Signature s = SignRequest(in);
  // Four parts, each ended by a line feed: method, path, no parameters, no headers. The empty
  // parts keep their line feeds, hence three in a row after the slash.
  EXPECT_EQ(s.httpString, "head\n/\n\n\n");
  EXPECT_EQ(s.headerList, "");
  EXPECT_EQ(s.urlParamList, "");
}

TEST(SignRequestTest, NamesLowerCasedAfterEncodingAndSortedAfterThat) {
  SignInput in;
  in.method = "GET";
  in.path = "/";
  // The names tell the two orders apart: by raw bytes "Zeta" would come first, since 'Z' (0x5A) is
  // below 'a' (0x61), but after lower-casing it comes last.
  in.params = {{"imageMogr2/thumbnail/500x", ""}, {"Zeta", "V A/L"}, {"alpha", "x"}};
  in.secretKey = "k";
  Signature s = SignRequest(in);
  // "%2F" becomes "%2f" in the name only; the value keeps upper-case hex and %20 for space.
  EXPECT_EQ(s.urlParamList, "alpha;imagemogr2%2fthumbnail%2f500x;zeta");
  // An empty value keeps its '=' sign, so the image query ends in "500x=".
  EXPECT_EQ(s.httpParameters, "alpha=x&imagemogr2%2fthumbnail%2f500x=&zeta=V%20A%2FL");
}

TEST(SignRequestTest, MethodAnyCase) {
  SignInput a;
  a.method = "GET";
  a.path = "/";
  a.secretKey = "k";
  // A copy, so the two requests differ in nothing but the method's letter case.
  SignInput b = a;
  b.method = "get";
  EXPECT_EQ(SignRequest(a).signature, SignRequest(b).signature);
  EXPECT_EQ(SignRequest(a).httpString, "get\n/\n\n\n");
}

}  // namespace
}  // namespace kv::cos
