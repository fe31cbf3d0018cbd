#include "platform/file_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os_features.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public kv::testing::TempDirTest {
 protected:
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

#if defined(KV_USE_INOTIFY) || defined(KV_USE_KQUEUE)

// Quiet: no report waits, so MayHaveChanged would answer false.
bool Quiet(const FileWatch& watch) { return !watch.WaitForReport(0); }

TEST_F(FileWatchTest, EveryWayTheEntryChangesIsSeenAndNothingElse) {
  struct Case {
    const char* name;
    void (*change)();
    bool want;
  };
  const Case cases[] = {
      {"nothing", [] {}, false},
      {"another file of the folder written", [] { Write("dir/other", "x"); }, false},
      {"another file renamed in the folder",
       [] {
         Write("dir/tmp1", "x");
         fs::rename("dir/tmp1", "dir/other");
       },
       false},
      {"written in place", [] { Write("dir/key", "new"); }, true},
      {"replaced by a rename",
       [] {
         Write("dir/key.tmp", "newer");
         fs::rename("dir/key.tmp", "dir/key");
       },
       true},
      {"its mode changed", [] { ::chmod("dir/key", 0600); }, true},
      {"removed", [] { fs::remove("dir/key"); }, true},
      {"created anew", [] { Write("dir/key", "again"); }, true},
      {"renamed away", [] { fs::rename("dir/key", "dir/moved"); }, true},
  };
  fs::create_directories("dir");
  Write("dir/key", "first");
  FileWatch watch("dir/key");
  ASSERT_TRUE(watch.Watching());
  // The first question cannot know what happened before the watch began.
  EXPECT_TRUE(watch.MayHaveChanged());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Quiet(watch));
    c.change();
    // Quiet only when nothing happened; asking takes no report away.
    if (c.want) {
      EXPECT_FALSE(Quiet(watch));
    }
    EXPECT_EQ(watch.MayHaveChanged(), c.want);
    // Each change is told once.
    EXPECT_FALSE(watch.MayHaveChanged());
  }
}

TEST_F(FileWatchTest, WithoutReportsEveryQuestionSaysMayHave) {
  // A folder that does not exist cannot be watched; one that goes away stops the reports.
  FileWatch missing("nowhere/key");
  EXPECT_FALSE(missing.Watching());
  EXPECT_TRUE(missing.MayHaveChanged());
  EXPECT_TRUE(missing.MayHaveChanged());
  EXPECT_FALSE(missing.WaitForReport(-1)) << "nothing to wait for";

  fs::create_directories("dir");
  Write("dir/key", "first");
  FileWatch gone("dir/key");
  EXPECT_TRUE(gone.MayHaveChanged());
  EXPECT_FALSE(gone.MayHaveChanged());
  fs::rename("dir", "elsewhere");
  EXPECT_TRUE(gone.MayHaveChanged());
  EXPECT_FALSE(gone.Watching());
  EXPECT_TRUE(gone.MayHaveChanged());
  EXPECT_FALSE(gone.WaitForReport(-1)) << "nothing to wait for";
}

TEST_F(FileWatchTest, AWaitEndsWithAReportOrTheWakeDescriptor) {
  fs::create_directories("dir");
  FileWatch watch("dir/key");
  EXPECT_TRUE(watch.MayHaveChanged());
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  EXPECT_FALSE(watch.WaitForReport(10, wake[0])) << "nothing happened";
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_FALSE(watch.WaitForReport(-1, wake[0])) << "woken, with no report";
  std::thread writer([] { Write("dir/key", "new"); });
  EXPECT_TRUE(watch.WaitForReport(-1));
  writer.join();
  EXPECT_TRUE(watch.MayHaveChanged());
  ::close(wake[0]);
  ::close(wake[1]);
}

#else

TEST_F(FileWatchTest, WithoutTheSystemsReportsEveryQuestionSaysMayHave) {
  fs::create_directories("dir");
  Write("dir/key", "first");
  FileWatch watch("dir/key");
  EXPECT_FALSE(watch.Watching());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch.MayHaveChanged());
  EXPECT_FALSE(watch.WaitForReport(-1)) << "nothing to wait for";
}

#endif

}  // namespace
}  // namespace kv::platform
