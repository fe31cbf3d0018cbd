#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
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

TEST(PercentEncoded, KeepsOnlyTheNamedBytesAndRoundTrips) {
  struct Case {
    const char* in;
    const char* extra;
    bool spaceAsPlus;
    const char* want;
  } cases[] = {
      {"a-b_c.d~e", "", false, "a-b_c.d~e"},
      {"a b/c+d", "", false, "a%20b%2Fc%2Bd"},
      {"a b/c+d", "/", true, "a+b/c%2Bd"},
      {"/p;x=1@h:$&,", "$&+,/:;=@", false, "/p;x=1@h:$&,"},
      {"\xE7\x85\xA7%?#", "", false, "%E7%85%A7%25%3F%23"},
      {"", "/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string got = PercentEncoded(c.in, KeptBytes(c.extra), c.spaceAsPlus);
    EXPECT_EQ(got, c.want);
    if (!c.spaceAsPlus) {
      EXPECT_EQ(PercentDecode(got), c.in);
    }
  }
}

TEST(HexEncoded, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(HexEncoded(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncoded(""), "");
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

namespace kv::platform {
namespace {

TEST(TrimSpace, RemovesAsciiAndInputMethodSpacesAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  3 \n", "3"}, {"\t0\r", "0"},         {"", ""},
      {"   ", ""},     {"\u30003\u3000", "3"}, {"\u00a0q", "q"},
      {"a b", "a b"},  {"配置", "配置"},       {"\u2003x\u2029", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(TrimSpace, NarrowerSetsLeaveWhatTheyDoNotName) {
  struct Case {
    std::string in;
    SpaceSet set;
    std::string want;
  };
  const Case cases[] = {
      {" \tv\t ", SpaceSet::kHttp, "v"},
      {"\r\nv\n", SpaceSet::kHttp, "\r\nv\n"},
      {"\u3000v", SpaceSet::kHttp, "\u3000v"},
      {"\r\n\v\f v \r\n", SpaceSet::kAscii, "v"},
      {"\u00a0v\u3000", SpaceSet::kAscii, "\u00a0v\u3000"},
      {"\u00a0v\u3000", SpaceSet::kTyped, "v"},
      {" \t ", SpaceSet::kAscii, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in, c.set), c.want);
  }
}

TEST(ParseInt64, AcceptsSignedDigitsWithinRangeOnly) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"3", 3},
      {"+3", 3},
      {"03", 3},
      {"00", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt64(c.in), c.want);
  }
}

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

TEST(EscapeMarkup, EscapesQuotesOnlyWhenAsked) {
  EXPECT_EQ(EscapeMarkup("/a&b/<c>/\"d'"), "/a&amp;b/&lt;c&gt;/\"d'");
  EXPECT_EQ(EscapeMarkup("/a&b/<c>/\"d'", true), "/a&amp;b/&lt;c&gt;/&#34;d&#39;");
  EXPECT_EQ(EscapeMarkup("/Users/u/kel-varda"), "/Users/u/kel-varda");
}

TEST(ForLog, EscapesControlsAndCutsAt200Bytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string a200(200, 'a');
  std::string han65, han70;  // of a three-byte character
  for (int i = 0; i < 70; ++i) (i < 65 ? han65 : han70) += "相";
  han70 = han65 + han70;
  const Case cases[] = {
      {"http://evil.example", "http://evil.example"},
      {"a\nb\r\x1b[31m\x7f", "a\\nb\\r\\x1b[31m\\x7f"},
      {"c1\u009b", "c1\\xc2\\x9b"},
      {"", ""},
      {a200, a200},
      {a200 + "b", std::string(197, 'a') + "…"},
      {std::string(std::size_t{64} * 1024, 'x'), std::string(197, 'x') + "…"},
      // Escapes count against the limit, and the cut never splits one.
      {std::string(195, 'a') + "\x01\x01", std::string(195, 'a') + "…"},
      {std::string(194, 'a') + "\u0085", std::string(194, 'a') + "…"},
      {std::string(191, 'a') + "\u0085", std::string(191, 'a') + "\\xc2\\x85"},
      // Nor a character: 65 of them take 195 bytes, the 66th would end past the limit.
      {"a" + han70, "a" + han65 + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::string got = ForLog(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 200u);
  }
}

TEST(ControlAndSpace, FindsThemAnywhereAndEscapesControls) {
  struct Case {
    std::string in;
    bool control;
    bool space;
    std::string escaped;
  };
  const Case cases[] = {
      {"/Users/u/kel-varda", false, false, "/Users/u/kel-varda"},
      {"照片/相册", false, false, "照片/相册"},
      {"a\nb", true, true, "a\\nb"},
      {"\tlead", true, true, "\\tlead"},
      {"end\r", true, true, "end\\r"},
      {std::string("nul") + '\0', true, false, "nul\\x00"},
      {"\x1b[2J", true, false, "\\x1b[2J"},
      {"del\x7f", true, false, "del\\x7f"},
      {"c1\u0085x", true, true, "c1\\xc2\\x85x"},  // NEL is both
      {"c1\u009b", true, false, "c1\\xc2\\x9b"},
      {"\u00a0nbsp", false, true, "\u00a0nbsp"},  // U+00A0 is no control
      {"a b", false, true, "a b"},
      {"全角\u3000空格", false, true, "全角\u3000空格"},
      {"\u00c2\u00a9", false, false, "\u00c2\u00a9"},  // C2 followed by a non-C1 byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(HasControlChar(c.in), c.control);
    EXPECT_EQ(HasSpace(c.in), c.space);
    EXPECT_EQ(EscapeControl(c.in), c.escaped);
  }
}

TEST(TextTest, IsValidUTF8) {
  struct Case {
    std::string in;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"/opt/kel-varda", true},
      {"照片/相册 \U0001F4F7", true},
      {"\u00ff\u07ff\uffff\U0010FFFF", true},  // the last of each length
      {"\xff", false},
      {"a\x80"
       "b",
       false},                      // stray continuation byte
      {"\xc3", false},              // cut at the end
      {"\xe4\xb8z", false},         // cut inside
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong three-byte form
      {"\xf0\x80\x80\xaf", false},  // overlong four-byte form
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(EscapeControl(c.in));
    EXPECT_EQ(IsValidUTF8(c.in), c.want);
  }
}

}  // namespace
}  // namespace kv::platform
