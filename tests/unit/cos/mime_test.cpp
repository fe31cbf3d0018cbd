/*
 * Checks how GetMimeType turns a file name into a content type: the text after the last dot of the
 * last path segment is looked up without regard to letter case, and a name with no known extension
 * falls back to application/octet-stream. The table tests compare the whole returned string, while
 * the last test checks just its shape.
 */
#include "cos/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv::cos {
namespace {

struct Case {
  const char* name;
  const char* want;
};

TEST(GetMimeTypeTest, OwnTable) {
  const Case cases[] = {
      {"a.heic", "image/heic"}, {"a.heif", "image/heif"}, {"a.webp", "image/webp"},
      {"a.avif", "image/avif"}, {"a.jxl", "image/jxl"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetMimeType(tc.name), tc.want);
  }
}

TEST(GetMimeTypeTest, StandardTableWithParametersStripped) {
  // Equality covers the whole string, so a result such as "text/css; charset=utf-8" would fail
  // here.
  const Case cases[] = {
      {"a.css", "text/css"},          {"a.gif", "image/gif"},       {"a.htm", "text/html"},
      {"a.html", "text/html"},        {"a.jpeg", "image/jpeg"},     {"a.jpg", "image/jpeg"},
      {"a.js", "text/javascript"},    {"a.mjs", "text/javascript"}, {"a.json", "application/json"},
      {"a.pdf", "application/pdf"},   {"a.png", "image/png"},       {"a.svg", "image/svg+xml"},
      {"a.wasm", "application/wasm"}, {"a.xml", "text/xml"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetMimeType(tc.name), tc.want);
  }
}

TEST(GetMimeTypeTest, CaseOfTheExtension) {
  const Case cases[] = {
      {"IMG_0001.HEIC", "image/heic"}, {"my pic (1).JPG", "image/jpeg"}, {"a.Png", "image/png"},
      {"A.WEBP", "image/webp"},        {"x.HtMl", "text/html"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetMimeType(tc.name), tc.want);
  }
}

TEST(GetMimeTypeTest, NoUsableExtension) {
  // The extension is neither trimmed nor searched for further left: "a.jpg " ends in the unknown
  // extension "jpg " with a space, and "a.jpg.bak-unknown" does not fall back to the earlier
  // ".jpg".
  const Case cases[] = {
      {"", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"photo.d/file", "application/octet-stream"},  // the dot is in a directory part
      {"photo.jpg/raw", "application/octet-stream"},
      {"a.unknownextension", "application/octet-stream"},
      {"a.jpg ", "application/octet-stream"},
      {"a.jpg.bak-unknown", "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(GetMimeType(tc.name), tc.want);
  }
}

TEST(GetMimeTypeTest, LastDotDecides) {
  EXPECT_EQ(GetMimeType("archive.png.jpg"), "image/jpeg");
  // A leading dot counts as an extension separator, so a name with nothing before it still gets a
  // type.
  EXPECT_EQ(GetMimeType(".png"), "image/png");
  EXPECT_EQ(GetMimeType("dir.v2/a.png"), "image/png");
  EXPECT_EQ(GetMimeType("猫.heic"), "image/heic");
}

TEST(GetMimeTypeTest, NeverEmptyAndNeverParameters) {
  // Exact types are left open for this list; the fallback type would pass these checks too.
  const char* names[] = {"a.css", "a.txt", "a.csv", "a.mp4", "a.mov", "a.tiff",
                         "a.bmp", "a.ico", "a.zip", "a.x",   "a.md",  "a.js"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    std::string t = GetMimeType(n);
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find(';'), std::string::npos) << t;
    EXPECT_EQ(t.find(' '), std::string::npos) << t;
    EXPECT_NE(t.find('/'), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace kv::cos
