#include "server/page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "server/server_test_util.hpp"

namespace kv::server {
namespace {

using testing::Body;
using testing::HasHeader;
using testing::MakeRequest;

std::string PageWithNonce(const std::string& nonce) {
  std::string page(GalleryPageTemplate());
  const std::string tag = "<script nonce=\"" + nonce + "\">";
  for (auto pos = page.find("<script>"); pos != std::string::npos;
       pos = page.find("<script>", pos + tag.size())) {
    page.replace(pos, 8, tag);
  }
  return page;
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
    HandleGallery(resp, MakeRequest("GET", "/"), cfg, "/", c.nonce);
    EXPECT_FALSE(resp.deferred);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(Body(resp), PageWithNonce(c.wantNonce));
    EXPECT_EQ(resp.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(HasHeader(resp, "X-Content-Security-Nonce"));
    EXPECT_EQ(resp.Get("Content-Security-Policy"), "script-src 'self' 'nonce-x'");
  }
}

}  // namespace
}  // namespace kv::server
