/*
 * Runs IsValidJSON over small tables of good and bad texts, then over a generated catalogue cut
 * short and over very deep nesting. The check concerns grammar only: bytes inside strings need not
 * be valid UTF-8.
 */
#include "platform/json_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv::platform {
namespace {

TEST(IsValidJSON, AcceptsEveryKindOfValue) {
  const char* cases[] = {
      "[]",
      "{}",
      "0",
      "-0",
      "12.5e-3",
      "1E+9",
      "true",
      "false",
      "null",
      "\"\"",
      " \t\r\n[ 1 , { \"a\" : [ null , \"\\u00e9\\n\\\"\" ] } ] \n",
      "{\"url\":\"https://x/a b.jpg\",\"size\":3,\"nested\":{\"k\":[[],{}]}}",
      "\"中文 and bytes \xff are not checked\"",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsValidJSON(text));
  }
}

TEST(IsValidJSON, RefusesBrokenText) {
  const char* cases[] = {
      "",        " ",     "[",          "]",           "{",
      "[1,]",    "[,1]",  "{\"a\":1,}", "{\"a\" 1}",   "{a:1}",
      "{\"a\"}", "[1 2]", "01",         "1.",          ".5",
      "-",       "1e",    "+1",         "tru",         "nul",
      "True",    "\"abc", "\"a\\x\"",   "\"\\u12g4\"", "\"tab\there\"",
      "[] []",   "{}x",   "[\"a\"]]",   "'a'",         "NaN",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsValidJSON(text));
  }
}

TEST(IsValidJSON, HalfAWrittenCatalogueIsRefused) {
  std::string full = "[\n";
  for (int i = 0; i < 1000; ++i) {
    full +=
        "  {\"name\": \"img_" + std::to_string(i) + ".jpg\", \"size\": " + std::to_string(i) + "}";
    full += i + 1 < 1000 ? ",\n" : "\n";
  }
  full += "]";
  ASSERT_TRUE(IsValidJSON(full));
  // The cuts drop just the closing bracket, half of the text, and all but the first three
  // characters, "[", a line feed and a space. Each leaves the outer array open.
  for (std::size_t cut : {full.size() - 1, full.size() / 2, std::size_t{3}}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(IsValidJSON(std::string_view(full).substr(0, cut)));
  }
}

TEST(IsValidJSON, DeepNestingIsBounded) {
  // Both texts are balanced and differ only in depth, so the limit is pinned exactly: 10000 levels
  // pass and 10001 do not.
  std::string ok(10000, '[');
  ok += std::string(10000, ']');
  EXPECT_TRUE(IsValidJSON(ok));
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  EXPECT_FALSE(IsValidJSON(deep));
}

}  // namespace
}  // namespace kv::platform
