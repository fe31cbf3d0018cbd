#include "platform/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kv::platform {
namespace {

// Feeds `input` through a pipe and collects what ReadLine gives until the end of input.
std::vector<std::string> readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    auto line = reader.ReadLine();
    EXPECT_TRUE(line) << line.error().message;
    if (!line || !line->has_value()) break;
    lines.push_back(**line);
  }
  ::close(fds[0]);
  return lines;
}

TEST(LineReader, GivesWholeLinesAndDropsAnUnterminatedTail) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  const std::string longLine(10000, 'x');
  const Case cases[] = {
      {"", {}},
      {"1\n", {"1"}},
      {" 3 \n\n0\n", {" 3 ", "", "0"}},
      {"8\n0", {"8"}},  // a last line without a line feed counts as the end of input
      {longLine + "\nq\n", {longLine, "q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(readAll(c.input), c.want);
  }
}

TEST(LineReader, ReportsReadFailures) {
  char tmpl[] = "/tmp/kv-lr-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  int fd = ::open(tmpl, O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  auto line = reader.ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "read: Is a directory");
  ::close(fd);
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace kv::platform
