#include "server/http_types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kv::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Three fields, two of them holding the token (one twice), as the security fields do.
PresetHeaders Preset() {
  return PresetHeaders({{"X-Token", "@"}, {"X-Fixed", "nosniff"}, {"X-Policy", "a 'n-@' b '@' c"}},
                       "@");
}

std::string Lines(const Response& resp) {
  std::string out;
  resp.AppendHeaderLines(out);
  return out;
}

TEST(ResponsePresetTest, PresetFieldsComeFirstWithTheTokenInPlace) {
  PresetHeaders preset = Preset();
  Response resp;
  resp.UsePreset(&preset, "TOK");
  resp.Set("Content-Type", "text/plain");
  resp.Set("Content-Length", "99");
  EXPECT_EQ(resp.headers(), (Fields{{"X-Token", "TOK"},
                                    {"X-Fixed", "nosniff"},
                                    {"X-Policy", "a 'n-TOK' b 'TOK' c"},
                                    {"Content-Type", "text/plain"},
                                    {"Content-Length", "99"}}));
  EXPECT_EQ(resp.Get("x-policy"), "a 'n-TOK' b 'TOK' c");
  EXPECT_EQ(resp.Get("X-Token"), "TOK");
  EXPECT_EQ(resp.Get("X-Fixed"), "nosniff");
  EXPECT_EQ(resp.Get("X-Missing"), "");
  // The transport writes its own length.
  EXPECT_EQ(Lines(resp),
            "X-Token: TOK\r\nX-Fixed: nosniff\r\nX-Policy: a 'n-TOK' b 'TOK' c\r\n"
            "Content-Type: text/plain\r\n");
}

TEST(ResponsePresetTest, HandlersChangeAndDeletePresetFieldsAsAnyOther) {
  PresetHeaders preset = Preset();
  struct Case {
    const char* name;
    void (*change)(Response&);
    Fields want;
  };
  const Case cases[] = {
      {"the same value again changes nothing",
       [](Response& r) { r.Set("x-fixed", "nosniff"); },
       {{"X-Token", "T"}, {"X-Fixed", "nosniff"}, {"X-Policy", "a 'n-T' b 'T' c"}}},
      {"another value replaces it in place",
       [](Response& r) { r.Set("X-Fixed", "other"); },
       {{"X-Token", "T"}, {"X-Fixed", "other"}, {"X-Policy", "a 'n-T' b 'T' c"}}},
      {"a token field set anew",
       [](Response& r) { r.Set("X-Policy", "none"); },
       {{"X-Token", "T"}, {"X-Fixed", "nosniff"}, {"X-Policy", "none"}}},
      {"a deleted token field is gone, the others stay",
       [](Response& r) { r.Del("X-Token"); },
       {{"X-Fixed", "nosniff"}, {"X-Policy", "a 'n-T' b 'T' c"}}},
      {"deleted, then set again: at the end, as a new field",
       [](Response& r) {
         r.Del("X-Fixed");
         r.Set("X-Fixed", "nosniff");
       },
       {{"X-Token", "T"}, {"X-Policy", "a 'n-T' b 'T' c"}, {"X-Fixed", "nosniff"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response resp;
    resp.UsePreset(&preset, "T");
    c.change(resp);
    EXPECT_EQ(resp.headers(), c.want);
    std::string lines;
    for (const auto& [k, v] : c.want) lines.append(k).append(": ").append(v).append("\r\n");
    EXPECT_EQ(Lines(resp), lines);
  }
}

TEST(ResponsePresetTest, ResetGivesAFreshResponse) {
  PresetHeaders preset = Preset();
  Response resp;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    resp.Reset();
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.headers().empty());
    EXPECT_TRUE(resp.body().empty());
    EXPECT_FALSE(resp.deferred);
    // The fields of the round before never show again, in whatever order they come now.
    if (round == 1) {
      resp.Set("B", "2");
      resp.Set("A", "1");
    } else {
      resp.UsePreset(&preset, std::to_string(round));
      resp.Set("A", "1");
      resp.Del("X-Fixed");
    }
    resp.status = 404;
    resp.AppendStatic("x");
    resp.Defer(Response::Blocking::kNetwork, [](Response&) {});
  }
  EXPECT_EQ(resp.headers(),
            (Fields{{"X-Token", "2"}, {"X-Policy", "a 'n-2' b '2' c"}, {"A", "1"}}));
}

TEST(ResponsePresetTest, ViewsOfTokenFieldsStayValidUntilTheNextChange) {
  PresetHeaders preset = Preset();
  Response resp;
  resp.UsePreset(&preset, "T");
  std::string_view policy = resp.Get("X-Policy");
  std::string_view token = resp.Get("X-Token");
  const auto& all = resp.headers();
  EXPECT_EQ(policy, "a 'n-T' b 'T' c");
  EXPECT_EQ(token, "T");
  EXPECT_EQ(all.size(), 3u);
}

TEST(ReasonPhraseTest, EveryStatusTheServerSendsHasItsStandardPhrase) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {413, "Request Entity Too Large"},
      {421, "Misdirected Request"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {299, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

}  // namespace
}  // namespace kv::server
