#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::platform {
namespace {

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"/list.json", "/list.json"}, {"/%2e%2E/etc", "/../etc"},
      {"/a%20b+c", "/a b+c"},       {"/%E7%85%A7", "/\xE7\x85\xA7"},
      {"%", std::nullopt},          {"/%4", std::nullopt},
      {"/%zz", std::nullopt},       {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.want);
  }
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_TRUE(EqualFoldASCII("X-Forwarded-For", "x-forwarded-for"));
  EXPECT_FALSE(EqualFoldASCII("Origin", "Origins"));
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://cdn.example.com", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("http", "https://"));
  EXPECT_EQ(AsciiLowered("ImageMogr2/Thumbnail/ÄB"), "imagemogr2/thumbnail/Äb");
}

}  // namespace
}  // namespace kv::platform
