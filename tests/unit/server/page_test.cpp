#include "server/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "server/compress.hpp"
#include "server/server_test_util.hpp"

namespace kv::server {
namespace {

using testing::Body;
using testing::Gunzip;
using testing::HasHeader;
using testing::HeaderNames;
using testing::MakeRequest;

std::string PageWithTag(const std::string& tag) {
  std::string page(GalleryPageTemplate());
  for (auto pos = page.find("<script>"); pos != std::string::npos;
       pos = page.find("<script>", pos + tag.size())) {
    page.replace(pos, 8, tag);
  }
  return page;
}

std::string PageWithNonce(const std::string& nonce) {
  return PageWithTag("<script nonce=\"" + nonce + "\">");
}

Response Page(const config::Config& cfg, std::string_view nonce,
              const char* acceptEncoding = nullptr) {
  Response resp;
  std::vector<std::pair<std::string, std::string>> headers;
  if (acceptEncoding != nullptr) headers.emplace_back("Accept-Encoding", acceptEncoding);
  HandleGallery(resp, MakeRequest("GET", "/", "", headers), cfg, nonce);
  return resp;
}

TEST(HandleGalleryTest, StoredPageHasExactlyOneScriptElement) {
  std::string_view page = GalleryPageTemplate();
  auto first = page.find("<script");
  ASSERT_NE(first, std::string_view::npos);
  EXPECT_EQ(page.substr(first, 8), "<script>");
  EXPECT_EQ(page.find("<script", first + 1), std::string_view::npos);
}

TEST(HandleGalleryTest, PutsTheRequestNonceIntoTheScriptAndDropsTheNonceHeader) {
  struct Case {
    const char* name;
    const char* nonce;
    bool header;  // the security headers' nonce header is on the response
    const char* wantNonce;
  };
  const Case cases[] = {
      {"nonce of the request", "q-8_Zx0AbCdEfGhIjKlMnA==", true, "q-8_Zx0AbCdEfGhIjKlMnA=="},
      {"no security headers", "", false, "default-nonce"},
      {"empty nonce", "", true, "default-nonce"},
  };
  config::Config cfg;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    resp.Set("Content-Security-Policy", "script-src 'self' 'nonce-x'");
    if (c.header) resp.Set("X-Content-Security-Nonce", c.nonce);
    HandleGallery(resp, MakeRequest("GET", "/"), cfg, c.nonce);
    EXPECT_FALSE(resp.deferred);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp), PageWithNonce(c.wantNonce));
    EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(HasHeader(resp, "X-Content-Security-Nonce"));
    EXPECT_EQ(resp.Get("Content-Security-Policy"), "script-src 'self' 'nonce-x'");
  }
}

TEST(HandleGalleryTest, CompressedPageInflatesToThePlainPageOfTheSameNonce) {
  struct Case {
    const char* name;
    const char* nonce;
    bool privateBucket;
  };
  const Case cases[] = {
      {"nonce of the request", "q-8_Zx0AbCdEfGhIjKlMnA==", false},
      {"another nonce", "AAAAAAAAAAAAAAAAAAAAAA==", false},
      {"private bucket", "Zz9-_x0AbCdEfGhIjKlMnA==", true},
      {"empty nonce", "", false},
      {"empty nonce, private bucket", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.PrivateBucket = c.privateBucket;
    Response plain = Page(cfg, c.nonce);
    Response gzip = Page(cfg, c.nonce, "gzip, deflate, br");
    EXPECT_EQ(gzip.status, 200);
    EXPECT_EQ(gzip.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(gzip.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(gzip.Get("Vary"), "Accept-Encoding");
    const std::string body = Body(gzip);
    EXPECT_EQ(Gunzip(body), Body(plain));
    // Worth sending: well under half the plain page.
    EXPECT_LT(body.size() * 2, Body(plain).size());
  }
  config::Config priv;
  priv.PrivateBucket = true;
  EXPECT_EQ(Gunzip(Body(Page(priv, "n0nce", "gzip"))),
            PageWithTag("<script nonce=\"n0nce\" data-bucket=\"private\">"));
}

TEST(HandleGalleryTest, ClientsThatDoNotTakeGzipGetThePlainPage) {
  const char* const cases[] = {nullptr, "", "identity", "gzip;q=0", "deflate, br", "*;q=0"};
  config::Config cfg;
  for (const char* accept : cases) {
    SCOPED_TRACE(accept == nullptr ? "(no Accept-Encoding)" : accept);
    Response resp = Page(cfg, "abc", accept);
    EXPECT_EQ(Body(resp), PageWithNonce("abc"));
    EXPECT_FALSE(HasHeader(resp, "Content-Encoding"));
    EXPECT_EQ(resp.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // The answer's fields are the same either way but for the coding.
  Response gzip = Page(cfg, "abc", "gzip");
  auto names = HeaderNames(gzip);
  std::erase(names, "Content-Encoding");
  EXPECT_EQ(names, HeaderNames(Page(cfg, "abc")));
}

TEST(GzipSpliceTest, AnyPieceBetweenTheTwoPartsMakesOneValidMember) {
  struct Case {
    const char* name;
    std::string before, piece, after;
  };
  const std::string text(3000, 'x');
  const Case cases[] = {
      {"all empty", "", "", ""},
      {"piece only", "", "middle", ""},
      {"no piece", "before ", "", " after"},
      {"longest piece", "a", std::string(GzipSplice::kMaxPiece, 'p'), "b"},
      {"piece like its neighbours", text, text, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto splice = GzipSplice::Create(c.before, c.after);
    ASSERT_TRUE(splice) << splice.error().message;
    std::string member(splice->Head());
    GzipSplice::AppendPiece(member, c.piece);
    member += splice->Tail();
    splice->AppendTrailer(member, c.piece);
    EXPECT_EQ(Gunzip(member), c.before + c.piece + c.after);
  }
}

}  // namespace
}  // namespace kv::server
