/*
 * Pins down how the home, data and program directories are found and how path text is cleaned. The
 * HomeDir tests change the HOME variable of the process, while UserDataDirIn, DirName and
 * CleanPath are given strings and compared with tables. ExecutablePath is checked against the
 * running test binary itself.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

class PathsTest : public kv::testing::TempDirTest {};

TEST_F(PathsTest, HomeDirPrefersHomeVariable) {
  ::setenv("HOME", "/somewhere/else", 1);
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().message;
  EXPECT_EQ(*home, "/somewhere/else");
  EXPECT_EQ(UserDataDir(), "/somewhere/else/.kel-varda");
}

TEST_F(PathsTest, EmptyHomeVariableFallsBackToPasswordDatabase) {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || *pw->pw_dir == '\0') {
    GTEST_SKIP() << "no password entry with a home directory for this user";
  }
  // An empty HOME has to behave like a missing one. If it were taken literally, the data directory
  // would turn into a path relative to the working directory.
  for (bool unset : {false, true}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    auto home = HomeDir();
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(*home, pw->pw_dir);
  }
}

TEST(PathsPure, UserDataDirIn) {
  // A slash is added only where the home path lacks one, so "/home/u" and "/home/u/" give the same
  // result and "/" does not become "//.kel-varda". An empty home gives a relative name.
  struct Case {
    const char* home;
    const char* want;
  } cases[] = {
      {"", ".kel-varda"},   {"/home/u", "/home/u/.kel-varda"}, {"/home/u/", "/home/u/.kel-varda"},
      {"/", "/.kel-varda"}, {"rel", "rel/.kel-varda"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    EXPECT_EQ(UserDataDirIn(c.home), c.want);
  }
}

TEST(PathsPure, DirName) {
  // The result is what stands before the last slash, with repeated slashes dropped:
  // "/opt//kel-varda" gives "/opt". A trailing slash counts as the last one, so "/opt/app/" gives
  // "/opt/app" and not "/opt". Without any slash the answer is ".".
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/usr/local/bin/kel-varda", "/usr/local/bin"},
      {"/kel-varda", "/"},
      {"kel-varda", "."},
      {"", "."},
      {"bin/kel-varda", "bin"},
      {"/opt//kel-varda", "/opt"},
      {"//kel-varda", "/"},
      {"/opt/app/", "/opt/app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirName(c.path), c.want);
  }
}

TEST(PathsSystem, ExecutablePathIsAbsoluteAndNamesThisProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message;
  std::filesystem::path p(*exe);
  EXPECT_TRUE(p.is_absolute()) << *exe;
  // This ties the test to the name of its binary; renaming the build target means changing the
  // string here too.
  EXPECT_EQ(p.filename(), "platform_test");
  EXPECT_TRUE(std::filesystem::is_regular_file(p)) << *exe;
  // Equality with the canonical form shows that the path has no symbolic links or dot segments
  // left in it.
  EXPECT_EQ(std::filesystem::canonical(p), p);
}

TEST(CleanPathTest, LexicalCleaning) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the element before it, is dropped at the root, and is kept when a relative path
  // has nothing left to remove. For "abc/def/../../../ghi/jkl/../../../mno" the first two cancel
  // abc/def and the third stays; ghi/jkl is cancelled by the next two, the last one stays as well,
  // and the result is "../../mno".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"..", ".."},
      {"../", ".."},
      {"../../abc", "../../abc"},
      {"/..", "/"},
      {"/../etc/passwd", "/etc/passwd"},
      {"abc/../../././../def", "../../def"},
      {"/a/b/../../../c/", "/c"},
      {"/...", "/..."},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace kv::platform
