#include "models/types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace kv::models {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(AppendJSONStringTest, Escapes) {
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"plain ascii", "photo/2024/a b.jpg", "photo/2024/a b.jpg"},
      {"quote", "say \"hi\"", "say \\\"hi\\\""},
      {"backslash", "a\\b", "a\\\\b"},
      {"slash stays", "a/b", "a/b"},
      {"newline", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"backspace", "a\bb", "a\\bb"},
      {"form feed", "a\fb", "a\\fb"},
      {"nul", std::string("a\0b", 3), "a\\u0000b"},
      {"0x01", "\x01", "\\u0001"},
      {"0x0b vertical tab", "\x0b", "\\u000b"},
      {"0x0e", "\x0e", "\\u000e"},
      {"0x1a", "\x1a", "\\u001a"},
      {"0x1f", "\x1f", "\\u001f"},
      {"0x20 space", " ", " "},
      {"0x7f delete stays", "\x7f", "\x7f"},
      {"less than", "<", "\\u003c"},
      {"greater than", ">", "\\u003e"},
      {"ampersand", "&", "\\u0026"},
      {"script tag", "</script><b>&amp;", "\\u003c/script\\u003e\\u003cb\\u003e\\u0026amp;"},
      {"other punctuation stays", "'=+%#?:;,!*()[]{}$@^`|~", "'=+%#?:;,!*()[]{}$@^`|~"},
      {"U+2028",
       "a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"U+2029",
       "a\xE2\x80\xA9"
       "b",
       "a\\u2029b"},
      {"U+2027 stays", "\xE2\x80\xA7", "\xE2\x80\xA7"},
      {"U+202A stays", "\xE2\x80\xAA", "\xE2\x80\xAA"},
      {"Chinese plain", "照片/2024 旅行/猫.heic", "照片/2024 旅行/猫.heic"},
      {"two-byte plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte plain (emoji)", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"U+10FFFF plain", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD itself plain", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"U+D7FF plain", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"U+E000 plain", "\xEE\x80\x80", "\xEE\x80\x80"},
      // invalid UTF-8: each offending byte is one \ufffd
      {"lone continuation", "a\x80z", "a\\ufffdz"},
      {"two continuations", "\x80\xBF", "\\ufffd\\ufffd"},
      {"lone lead byte at end", "a\xC3", "a\\ufffd"},
      {"lead byte then ascii", "\xC3(", "\\ufffd("},
      {"truncated three-byte", "\xE7\x85", "\\ufffd\\ufffd"},
      {"truncated three-byte then ascii", "\xE7\x85z", "\\ufffd\\ufffdz"},
      {"truncated four-byte", "\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},
      {"truncated four-byte then valid", "\xF0\x9F\xE7\x8C\xAB", "\\ufffd\\ufffd猫"},
      {"overlong C0 80 (NUL)", "\xC0\x80", "\\ufffd\\ufffd"},
      {"overlong C1 BF", "\xC1\xBF", "\\ufffd\\ufffd"},
      {"overlong E0 80 AF", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"overlong E0 9F BF", "\xE0\x9F\xBF", "\\ufffd\\ufffd\\ufffd"},
      {"E0 A0 80 valid (U+0800)", "\xE0\xA0\x80", "\xE0\xA0\x80"},
      {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate ED A0 80", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate ED BF BF", "\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"F5 lead", "\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"FE and FF", "\xFE\xFF", "\\ufffd\\ufffd"},
      {"Latin-1 text", "caf\xE9!", "caf\\ufffd!"},
      {"invalid between escapes", "<\xFF>", "\\u003c\\ufffd\\u003e"},
      {"GBK bytes, tail valid by chance", "\xD5\xD5\xC6\xAC", "\\ufffd\\ufffd\xC6\xAC"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(jsonString(tc.in), "\"" + tc.want + "\"");
  }
}

TEST(AppendJSONStringTest, AllControlCharacters) {
  for (int c = 0; c < 0x20; ++c) {
    SCOPED_TRACE(c);
    std::string want;
    switch (c) {
      case '\b':
        want = "\\b";
        break;
      case '\t':
        want = "\\t";
        break;
      case '\n':
        want = "\\n";
        break;
      case '\f':
        want = "\\f";
        break;
      case '\r':
        want = "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        want = std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
      }
    }
    EXPECT_EQ(jsonString(std::string(1, static_cast<char>(c))), "\"" + want + "\"");
  }
}

TEST(AppendJSONStringTest, AppendsToExistingText) {
  std::string out = "prefix:";
  AppendJSONString(out, "a&b");
  EXPECT_EQ(out, "prefix:\"a\\u0026b\"");
}

// --- MarshalCatalogue -------------------------------------------------------------------

TEST(MarshalCatalogueTest, Empty) { EXPECT_EQ(MarshalCatalogue({}), "[]"); }

TEST(MarshalCatalogueTest, OneRecord) {
  std::vector<FileInfo> files = {{
      "https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/photo/2024/"
      "my+pic+%281%29.JPG",
      "my pic (1).JPG",
      "photo/2024/my pic (1).JPG",
      "image/jpeg",
      123456,
      "2024-05-01T12:00:00.000Z",
  }};
  EXPECT_EQ(MarshalCatalogue(files),
            "[\n"
            "  {\n"
            "    \"url\": \"https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/photo/"
            "2024/my+pic+%281%29.JPG\",\n"
            "    \"name\": \"my pic (1).JPG\",\n"
            "    \"key\": \"photo/2024/my pic (1).JPG\",\n"
            "    \"type\": \"image/jpeg\",\n"
            "    \"size\": 123456,\n"
            "    \"lastModified\": \"2024-05-01T12:00:00.000Z\"\n"
            "  }\n"
            "]");
}

TEST(MarshalCatalogueTest, TwoRecordsWithEscapes) {
  std::vector<FileInfo> files = {
      {"https://cdn.example.com/%E7%8C%AB%26%E7%8B%97.heic", "猫&狗.heic", "猫&狗.heic",
       "image/heic", 0, "2024-05-02T00:00:00Z"},
      {"https://cdn.example.com/a/%3Cb%3E", "<b>\"q\"\xFF", "a/<b>\"q\"\xFF",
       "application/octet-stream", 9223372036854775807LL, ""},
  };
  EXPECT_EQ(MarshalCatalogue(files),
            "[\n"
            "  {\n"
            "    \"url\": \"https://cdn.example.com/%E7%8C%AB%26%E7%8B%97.heic\",\n"
            "    \"name\": \"猫\\u0026狗.heic\",\n"
            "    \"key\": \"猫\\u0026狗.heic\",\n"
            "    \"type\": \"image/heic\",\n"
            "    \"size\": 0,\n"
            "    \"lastModified\": \"2024-05-02T00:00:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"url\": \"https://cdn.example.com/a/%3Cb%3E\",\n"
            "    \"name\": \"\\u003cb\\u003e\\\"q\\\"\\ufffd\",\n"
            "    \"key\": \"a/\\u003cb\\u003e\\\"q\\\"\\ufffd\",\n"
            "    \"type\": \"application/octet-stream\",\n"
            "    \"size\": 9223372036854775807,\n"
            "    \"lastModified\": \"\"\n"
            "  }\n"
            "]");
}

TEST(MarshalCatalogueTest, NegativeSize) {
  std::vector<FileInfo> files = {{"u", "n", "k", "t", -1, "m"}};
  std::string text = MarshalCatalogue(files);
  EXPECT_NE(text.find("    \"size\": -1,\n"), std::string::npos) << text;
}

// --- CatalogueWriter --------------------------------------------------------------------

class CatalogueWriterTest : public kv::testing::TempDirTest {
 protected:
  static std::string write(const std::vector<FileInfo>& files) {
    auto file = platform::AtomicFile::Create("list.json");
    EXPECT_TRUE(file.ok());
    if (!file.ok()) return {};
    CatalogueWriter writer(*file);
    for (const FileInfo& f : files) {
      Status st = writer.Add(f);
      EXPECT_TRUE(st.ok()) << st.error().message;
    }
    Status finished = writer.Finish();
    EXPECT_TRUE(finished.ok()) << finished.error().message;
    Status commit = file->Commit();
    EXPECT_TRUE(commit.ok()) << commit.error().message;
    std::ifstream in("list.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(CatalogueWriterTest, SameBytesAsMarshal) {
  std::vector<FileInfo> none;
  EXPECT_EQ(write(none), "[]");
  std::vector<FileInfo> one = {{"https://h/a.jpg", "a.jpg", "a.jpg", "image/jpeg", 1, "t"}};
  EXPECT_EQ(write(one), MarshalCatalogue(one));
  std::vector<FileInfo> two = {
      {"https://h/%E7%8C%AB.heic", "猫.heic", "猫.heic", "image/heic", 2, "2024-01-01T00:00:00Z"},
      {"https://h/x", "<x>&\"", "d/<x>&\"", "application/octet-stream", 3, ""},
  };
  EXPECT_EQ(write(two), MarshalCatalogue(two));
}

TEST_F(CatalogueWriterTest, LargeCatalogueAcrossChunks) {
  // About 3 MB: many 256 KiB chunks, and more than the file's 1 MiB buffer.
  std::vector<FileInfo> files;
  for (int i = 0; i < 12000; ++i) {
    std::string key =
        "photo/2024/" + std::to_string(i) + " 照片 <" + std::to_string(i % 7) + ">.jpg";
    files.push_back({"https://examplebucket-1250000000.cos.ap-guangzhou.myqcloud.com/" + key, key,
                     key, "image/jpeg", i, "2024-05-01T12:00:00.000Z"});
  }
  std::string want = MarshalCatalogue(files);
  ASSERT_GT(want.size(), 3u << 20);
  std::string got = write(files);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace kv::models
