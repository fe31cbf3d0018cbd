#include "server/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kv::server {
namespace {

TEST(QueryParamsTest, FirstValueDecodedAsFormsWriteIt) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;  // nullopt: not found
    bool badlyEscaped = false;
  };
  const Case cases[] = {
      {"", "a", std::nullopt},
      {"a=1", "a", "1"},
      {"a=1&a=2", "a", "1"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=x+y%2Bz", "a", "x y+z"},
      {"my+name=v", "my name", "v"},
      {"k%65y=abc", "key", "abc"},
      {"a=%zz", "a", "", true},
      {"monkey=1", "key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const QueryParams params(c.query);
    const auto* got = params.Find(c.name);
    if (!c.want) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    if (c.badlyEscaped) {
      EXPECT_FALSE(got->has_value());
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(QueryParamsTest, WithoutDropsEverySpellingOfTheName) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"key=a", ""},
      {"a=1&key=b", "a=1"},
      {"key", ""},
      {"keys=1&key=2", "keys=1"},
      {"a=1&key=x&b=&c", "a=1&b=&c"},
      {"monkey=1", "monkey=1"},
      {"k%65y=1&a=x+y", "a=x+y"},
      {"a=1&&key=2&", "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryParams(c.in).Without("key"), c.want);
  }
}

}  // namespace
}  // namespace kv::server
