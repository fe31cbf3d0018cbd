#include "utils/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::utils {
namespace {

using kv::testing::slurp;

namespace fs = std::filesystem;

class SecurityUtilsTest : public kv::testing::TempDirTest {
 protected:
  // Counts direct children only, without descending. The iterator throws if the directory does not
  // exist, so a missing directory fails the test instead of counting as zero.
  static std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
  }
  // Constructed before the test body runs, so tests that call setenv later rely on the environment
  // being read at each call.
  SecurityUtils m_utils;
};

TEST_F(SecurityUtilsTest, ValidatePathTable) {
  struct Case {
    const char* path;
    std::optional<const char*> home;  // nullopt: HOME unset
    std::optional<const char*> tmp;   // nullopt: TMPDIR unset
    const char* want;                 // "" for accepted
  };
  // Allowed roots match on whole components: with HOME at /Users/u, /Users/u/x would pass but
  // /Users/uv/x is refused. Unset and empty differ from root to root: an empty TMPDIR falls back
  // to /tmp, while an empty HOME grants nothing.
  const Case cases[] = {
      {"a..b/c", "/Users/u", "/tmp", "路径包含危险字符: .."},
      {"~/x", "/Users/u", "/tmp", "路径包含危险字符: ~"},
      {"a;b$c", "/Users/u", "/tmp", "路径包含危险字符: $"},  // "$" precedes ";" in the list
      {"a`b", "/Users/u", "/tmp", "路径包含危险字符: `"},
      {"a<b", "/Users/u", "/tmp", "路径包含危险字符: <"},
      {"a>b", "/Users/u", "/tmp", "路径包含危险字符: >"},
      {"a|b", "/Users/u", "/tmp", "路径包含危险字符: |"},
      {"a&b", "/Users/u", "/tmp", "路径包含危险字符: &"},
      {"a;b", "/Users/u", "/tmp", "路径包含危险字符: ;"},
      {"/tmp/../etc/hosts", "/Users/u", "/tmp", "路径包含危险字符: .."},
      {"/etc/hosts", "/Users/u", "/tmp", "不允许访问绝对路径: /etc/hosts"},
      {"//Users/u//Library/x", "/Users/u", "/tmp", ""},
      {"/Users/uv/x", "/Users/u", "/tmp", "不允许访问绝对路径: /Users/uv/x"},
      {"/Users/u", "/Users/u", "/tmp", ""},
      {"/Users/u/", "/Users/u/", "/tmp", ""},
      {"/var/folders/xy/T/f", "/Users/u", "/var/folders/xy/T/", ""},
      {"/var/folders/xy/Tf", "/Users/u", "/var/folders/xy/T/",
       "不允许访问绝对路径: /var/folders/xy/Tf"},
      {"/tmp/x", "/Users/u", std::nullopt, ""},
      {"/tmp/x", "/Users/u", "", ""},
      {"/Users/u/x", std::nullopt, "/tmp", "不允许访问绝对路径: /Users/u/x"},
      {"/Users/u/x", "", "/tmp", "不允许访问绝对路径: /Users/u/x"},
      {"/anything/at/all", "/", "/tmp", ""},
      {"data/list.json", std::nullopt, "/tmp", ""},
      {"", "/Users/u", "/tmp", ""},
      {"./a/./b/", "/Users/u", "/tmp", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.home) {
      ::setenv("HOME", *c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    if (c.tmp) {
      ::setenv("TMPDIR", *c.tmp, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    auto st = m_utils.ValidatePath(c.path);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.ok()) << st.error().message;
    } else {
      // A fatal assertion leaves the test, so rows after a wrongly accepted path are not run.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

TEST_F(SecurityUtilsTest, TempPathIsTmpdirPrefixAndSixteenHexDigits) {
  ::setenv("TMPDIR", "/var/folders/xy/T/", 1);
  // regex_match must cover the whole string, so the trailing slash of TMPDIR may not be doubled in
  // the result.
  const std::regex shape("/var/folders/xy/T/com\\.kelvarda\\.plist-[0-9a-f]{16}");
  std::string a = m_utils.GenerateSecureTempPath("com.kelvarda.plist");
  std::string b = m_utils.GenerateSecureTempPath("com.kelvarda.plist");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(
      std::regex_match(m_utils.GenerateSecureTempPath("p"), std::regex("/tmp/p-[0-9a-f]{16}")));
}

TEST_F(SecurityUtilsTest, WritesExactBytesWithModeAndLeavesNoTemporaryFile) {
  const fs::path target = dir() / "home" / "Library" / "f.plist";
  fs::create_directories(target.parent_path());
  // The explicit length keeps the embedded NUL: 9 bytes of text and newline, 1 NUL, 6 letters and
  // 1 high byte make 17. Without it the string would end after 9.
  const std::string data("line one\n\0binary\xff", 17);
  auto st = m_utils.SecureWriteFile(target.string(), data, 0600);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(slurp(target), data);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(dir() / "tmp"), 0U);
  // The single entry is the target itself, so no temporary sibling remains.
  EXPECT_EQ(entries(target.parent_path()), 1U);

  // An existing file is replaced whole.
  ASSERT_TRUE(m_utils.SecureWriteFile(target.string(), "short", 0644).ok());
  EXPECT_EQ(slurp(target), "short");
}

TEST_F(SecurityUtilsTest, RefusedPathWritesNothing) {
  auto st = m_utils.SecureWriteFile("a..b", "x", 0644);
  ASSERT_FALSE(st.ok());
  // The validator's own message is kept behind a prefix added by the write.
  EXPECT_EQ(st.error().message, "路径安全验证失败: 路径包含危险字符: ..");
  st = m_utils.SecureWriteFile("/etc/kv-never", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "路径安全验证失败: 不允许访问绝对路径: /etc/kv-never");
  EXPECT_FALSE(fs::exists("a..b"));
  EXPECT_EQ(entries(dir() / "tmp"), 0U);
}

TEST_F(SecurityUtilsTest, MissingTemporaryDirectoryIsAWriteFailure) {
  const std::string tmp = (dir() / "no-such-tmp").string();
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto st = m_utils.SecureWriteFile("target", "x", 0644);
  ASSERT_FALSE(st.ok());
  // rfind with position 0 is a starts-with test; the random suffix after the dash rules out
  // comparing the full message.
  EXPECT_EQ(st.error().message.rfind("写入临时文件失败: open " + tmp + "/target-", 0), 0U)
      << st.error().message;
  EXPECT_NE(st.error().message.find(": No such file or directory"), std::string::npos);
  EXPECT_FALSE(fs::exists("target"));
}

TEST_F(SecurityUtilsTest, FailedRenameLeavesTargetAndRemovesTemporaryFile) {
  // A directory in the target's place cannot be replaced by a file.
  fs::create_directories("target/inside");
  auto st = m_utils.SecureWriteFile("target", "x", 0644);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "重命名文件失败: rename target: Is a directory");
  EXPECT_TRUE(fs::is_directory("target/inside"));
  EXPECT_EQ(entries(dir() / "tmp"), 0U);
}

TEST_F(SecurityUtilsTest, TemporaryDirectoryOnAnotherFileSystemFallsBackBesideTarget) {
  struct stat shm {};
  struct stat here {};
  // Differing device numbers are what make a rename from there fail, so without them the fallback
  // would not be exercised.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "needs a writable /dev/shm on a file system other than " << dir();
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/dev/shm/kv-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path otherTmp = tmpl;
  ::setenv("TMPDIR", tmpl, 1);
  const fs::path target = dir() / "home" / "unit.service";
  auto st = m_utils.SecureWriteFile(target.string(), "payload", 0644);
  // Counted and removed before the assertions, since a failing ASSERT returns early and would
  // leave the directory behind in /dev/shm.
  const std::size_t leftInTmp = entries(otherTmp);
  std::error_code ec;
  fs::remove_all(otherTmp, ec);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(slurp(target), "payload");
  EXPECT_EQ(leftInTmp, 0U);
  EXPECT_EQ(entries(target.parent_path()), 1U);
}

}  // namespace
}  // namespace kv::utils
