/*
 * Points the log at a file in a scratch folder, writes through Log and reads the file back. Log
 * takes no handle, so SetLogFile has to come first and decides where later messages go. Stamps
 * vary with the clock, so their shape is checked and not their value.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

class LogFileTest : public kv::testing::TempDirTest {};

// True when `line` is "YYYY/MM/DD HH:MM:SS " followed by `message`.
bool isStampedLine(std::string_view line, std::string_view message) {
  // A 'd' stands for any digit and every other character for itself. The length check before the
  // loop keeps line[i] within bounds.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != kShape.size() + message.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return line.substr(kShape.size()) == message;
}

TEST_F(LogFileTest, SetLogFileAppendsWholeLines) {
  {
    // The inner scope closes this stream, so the earlier line is on disk before the log opens the
    // file.
    std::ofstream out("daemon.log");
    out << "earlier line\n";
  }
  ASSERT_TRUE(SetLogFile("daemon.log").ok());
  Log("第一行");
  // The message already ends in a line feed; three lines are expected in all, so no second one may
  // be added.
  Log("second\n");
  std::ifstream in("daemon.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos) << "unterminated line in: " << text;
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_TRUE(isStampedLine(lines[1], "第一行")) << text;
  EXPECT_TRUE(isStampedLine(lines[2], "second")) << text;
}

TEST_F(LogFileTest, SetLogFileCreates0644) {
  mode_t old = ::umask(022);
  // The result is kept and checked only after the umask is restored, so a failing assertion cannot
  // leave 022 behind.
  auto set = SetLogFile("new.log");
  ::umask(old);
  ASSERT_TRUE(set.ok());
  struct stat st {};
  ASSERT_EQ(::stat("new.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LogFileTest, SetLogFileFailure) {
  auto st = SetLogFile("missing-dir/daemon.log");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open missing-dir/daemon.log: No such file or directory");
}

}  // namespace
}  // namespace kv::platform
