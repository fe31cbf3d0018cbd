#include "platform/file_version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_features.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr bool kSystemReports =
#if defined(KV_USE_INOTIFY) || defined(KV_USE_KQUEUE)
    true;
#else
    false;
#endif

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a look at the file gives, as one comparable text: missing, or the file's size and
// inode; the look-up's error as its message.
std::string Seen(const Result<std::optional<FileStat>>& r) {
  if (!r) return "error: " + r.error().message;
  if (!r->has_value()) return "missing";
  return std::to_string((*r)->size) + "@" + std::to_string((*r)->inode) + "/" +
         std::to_string((*r)->mode & 0777);
}

std::string SeenNow(const std::string& path) { return Seen(Stat(path)); }

// Asks until the check gives what a look-up gives now: the watch's thread takes a report
// some microseconds after the change.
bool Follows(FileVersionCheck& check, milliseconds limit = milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Seen(check.Current()) != SeenNow(check.Path())) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Asks until the check watches the file: it tries again about once a second.
bool WatchesSoon(FileVersionCheck& check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!check.Watching() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
    (void)check.Current();
  }
  return check.Watching();
}

class FileVersionCheckTest : public kv::testing::TempDirTest {};

TEST_F(FileVersionCheckTest, FollowsEveryWayTheFileChanges) {
  struct Case {
    const char* name;
    void (*change)();
  };
  const Case cases[] = {
      {"written in place, longer", [] { Write("dir/list", "second"); }},
      {"replaced by a rename",
       [] {
         Write("dir/list.tmp", "third!!");
         fs::rename("dir/list.tmp", "dir/list");
       }},
      {"its mode changed", [] { ::chmod("dir/list", 0600); }},
      {"removed", [] { fs::remove("dir/list"); }},
      {"created anew", [] { Write("dir/list", "again, longer"); }},
  };
  // Both ways of keeping up: the system's reports (where it has them), and looking again
  // once the last look is older than the limit.
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "looked at");
    fs::remove_all("dir");
    fs::create_directories("dir");
    Write("dir/list", "first");
    FileVersionCheck check("dir/list", {watch, milliseconds(20)});
    EXPECT_EQ(Seen(check.Current()), SeenNow("dir/list"));
    EXPECT_EQ(check.Watching(), watch && kSystemReports);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string before = Seen(check.Current());
      c.change();
      ASSERT_NE(SeenNow("dir/list"), before) << "the case must change what a look-up sees";
      EXPECT_TRUE(Follows(check));
    }
  }
}

TEST_F(FileVersionCheckTest, AnswersFromTheLastLookUntilItIsTooOld) {
  Write("list", "first");
  const std::string first = SeenNow("list");
  FileVersionCheck kept("list", {false, milliseconds(3600 * 1000)});
  FileVersionCheck everyTime("list", FileVersionCheck::kEveryQuestion);
  EXPECT_EQ(Seen(kept.Current()), first);
  EXPECT_EQ(Seen(everyTime.Current()), first);
  Write("list", "second, longer");
  EXPECT_EQ(Seen(kept.Current()), first) << "looked at again before its time";
  EXPECT_EQ(Seen(everyTime.Current()), SeenNow("list"));
  EXPECT_FALSE(kept.Watching());
}

TEST_F(FileVersionCheckTest, WatchesOnceTheFolderExistsAndLooksWhileItIsGone) {
  // The daemon may start before the first build has made the catalogue's folder.
  FileVersionCheck check("data/list", {true, milliseconds(20)});
  EXPECT_EQ(Seen(check.Current()), "missing");
  EXPECT_FALSE(check.Watching());
  fs::create_directories("data");
  Write("data/list", "first");
  EXPECT_TRUE(Follows(check));
  if (kSystemReports) {
    EXPECT_TRUE(WatchesSoon(check));
  }

  // The folder renamed away: the reports stop, and looking takes over.
  fs::rename("data", "old");
  EXPECT_TRUE(Follows(check));
  fs::create_directories("data");
  Write("data/list", "second, longer");
  EXPECT_TRUE(Follows(check));
  // And watching again once the folder is back.
  if (kSystemReports) {
    EXPECT_TRUE(WatchesSoon(check));
    Write("data/list", "third, longer still");
    EXPECT_TRUE(Follows(check));
  }
}

TEST_F(FileVersionCheckTest, WithoutReportsAndNoAgeEveryQuestionLooks) {
  // The server's catalogue: watched where the system reports changes, else looked at on
  // every request, also while the folder is missing.
  FileVersionCheck check("data/list", {true, milliseconds(0)});
  EXPECT_EQ(Seen(check.Current()), "missing");
  fs::create_directories("data");
  Write("data/list", "first");
  if (!check.Watching()) {
    EXPECT_EQ(Seen(check.Current()), SeenNow("data/list"));
  }
  if (kSystemReports) {
    EXPECT_TRUE(WatchesSoon(check));
  }
  Write("data/list", "second, longer");
  EXPECT_TRUE(Follows(check));
}

TEST_F(FileVersionCheckTest, WithNoAgeAWatchedAnswerCoversEveryChangeBeforeTheQuestion) {
  // The catalogue's check: a page asked for right after the catalogue was written must get
  // the new one, also before the watch's thread has taken the change's report.
  fs::create_directories("data");
  Write("data/list", "0");
  FileVersionCheck check("data/list", {true, milliseconds(0)});
  (void)check.Current();
  if (kSystemReports) {
    ASSERT_TRUE(WatchesSoon(check));
  }
  // Busy threads on every processor, so that the watch's thread is seldom the next to run.
  std::atomic<bool> busy{true};
  std::vector<std::thread> spinners;
  for (unsigned n = 0; n < 2 * std::max(1u, std::thread::hardware_concurrency()); ++n) {
    spinners.emplace_back([&busy] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::string text;
  int stale = 0;
  for (int i = 1; i <= 300; ++i) {
    text += 'x';  // each write gives another size
    Write("data/list", text);
    if (Seen(check.Current()) != SeenNow("data/list")) ++stale;
  }
  busy = false;
  for (auto& t : spinners) t.join();
  EXPECT_EQ(stale, 0);
}

TEST_F(FileVersionCheckTest, ALookUpThatFailsIsTheAnswer) {
  Write("data", "a file where a folder should be");
  FileVersionCheck check("data/list", FileVersionCheck::kEveryQuestion);
  EXPECT_EQ(Seen(check.Current()), "error: stat data/list: Not a directory");
}

}  // namespace
}  // namespace kv::platform
