/*
 * Checks two helpers of the configuration menu: MaskSecretKey, which hides the secret in TOML text
 * before it is shown, and showConfigHelp, whose printed text is captured from standard output,
 * split into lines and compared by position.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "main/menus.hpp"

namespace kv::app {
namespace {

TEST(MaskSecretKey, HidesOnlyTheValueOfSecretKey) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The mask is eight asterisks whatever the length of the value, even for an empty one, so it
  // does not reveal the length. Quotes, indentation and trailing comments survive, while line
  // feeds inside a multi-line string vanish with the value. An escaped quote must not end the
  // value early, or "K3y" would remain visible.
  const Case cases[] = {
      {"with comment", "secret_key = \"K3yK3yK3y\"   # 密钥\n",
       "secret_key = \"********\"   # 密钥\n"},
      {"literal, indented, no spaces", "  secret_key='K3y'\n", "  secret_key='********'\n"},
      {"escaped quote inside", "secret_key = \"a\\\"K3y\" # c\n",
       "secret_key = \"********\" # c\n"},
      {"quoted key", "\"secret_key\" = \"K3y\"\n", "\"secret_key\" = \"********\"\n"},
      {"multi-line string", "secret_key = \"\"\"\nK3y\n\"\"\" # c\nbucket = \"b\"\n",
       "secret_key = \"\"\"********\"\"\" # c\nbucket = \"b\"\n"},
      {"not a string", "secret_key = 12345 # wrong type\n", "secret_key = ******** # wrong type\n"},
      {"no final line feed", "region = \"ap-x\"\nsecret_key = \"K3y\"",
       "region = \"ap-x\"\nsecret_key = \"********\""},
      {"other keys untouched",
       "secret_id = \"AKIDK3y\"\nsecret_key_old = \"K3y\"\n# secret_key = \"K3y\"\n",
       "secret_id = \"AKIDK3y\"\nsecret_key_old = \"K3y\"\n# secret_key = \"K3y\"\n"},
      {"empty value", "secret_key = \"\"\n", "secret_key = \"********\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskSecretKey(c.in), c.want);
  }
}

// The help text's lines, as a user reads them.
std::vector<std::string> helpLines() {
  ::testing::internal::CaptureStdout();
  showConfigHelp();
  // Ends the capture begun above; the two calls must stay paired, since Google Test allows one
  // capture of stdout at a time.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // getline returns a last line with or without its line feed, so the final one is checked
  // separately.
  EXPECT_EQ(out.back(), '\n');
  return lines;
}

TEST(ShowConfigHelp, TwentySevenLinesWithAlignedDashes) {
  auto lines = helpLines();
  // Stops the test on a wrong count, because the fixed indexes below would run past the end.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "📖 配置文件说明");
  EXPECT_EQ(lines[1], std::string(50, '='));
  EXPECT_EQ(lines[26], std::string(50, '='));
  for (int blank : {2, 5, 13, 20}) EXPECT_EQ(lines[blank], "") << blank;
  // The dash stands at offset 18 for the COS keys, 20 for enable_web_server, 21 below it.
  for (int i = 7; i <= 12; ++i) EXPECT_EQ(lines[i].find('-'), 18u) << lines[i];
  // The match begins at the space before the dash, so 19 means a dash at offset 20. Offsets count
  // bytes, not displayed columns.
  EXPECT_EQ(lines[15].find(" - "), 19u);
  for (int i = 16; i <= 19; ++i) EXPECT_EQ(lines[i].find(" - "), 20u) << lines[i];
  EXPECT_EQ(lines[25], "  4. 自定义域名可为空，使用COS默认域名");
}

}  // namespace
}  // namespace kv::app
