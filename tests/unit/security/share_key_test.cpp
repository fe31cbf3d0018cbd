#include "security/share_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::security {
namespace {

namespace fs = std::filesystem;
using kv::testing::slurp;
using kv::testing::spit;

class ShareKeyTest : public kv::testing::TempDirTest {
 protected:
  std::string path() const { return (dir() / "home/.kel-varda/share_key").string(); }
  fs::perms mode() const { return fs::status(path()).permissions() & fs::perms::all; }
  static bool urlSafe(const std::string& key) {
    for (char c : key) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
  }
};

TEST_F(ShareKeyTest, FirstUseCreatesAPrivateKeptKey) {
  EXPECT_EQ(ShareKeyPath(), path());
  auto key = LoadOrCreateShareKey(path());
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_GE(key->size(), 32u);  // at least 16 random bytes
  EXPECT_TRUE(urlSafe(*key)) << *key;
  EXPECT_EQ(slurp(path()), *key + "\n");
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  auto again = LoadOrCreateShareKey(path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  // Keys are drawn afresh, not derived from anything fixed.
  auto other = NewShareKey();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *key);
}

// A key file that is not this user's private regular file may be known to someone else, or
// be a trap: the key it holds is never used, and a fresh private one takes its place.
TEST_F(ShareKeyTest, AKeyFileOthersMayKnowIsReplacedByAPrivateOne) {
  const std::string old(48, 'a');
  const fs::path elsewhere = dir() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"others may read it",
       [&] {
         spit(path(), old + "\n");
         fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
       }},
      {"others may change it",
       [&] {
         spit(path(), old + "\n");
         fs::permissions(path(),
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
       }},
      {"a link to a file elsewhere",
       [&] {
         spit(elsewhere, old + "\n");
         fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
         fs::create_directories(fs::path(path()).parent_path());
         fs::create_symlink(elsewhere, path());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path()).parent_path());
    fs::remove(elsewhere);
    c.make();
    std::string warning;
    auto key = LoadOrCreateShareKey(path(), &warning);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_NE(*key, old);
    EXPECT_TRUE(urlSafe(*key) && key->size() >= 32) << *key;
    EXPECT_FALSE(fs::is_symlink(path()));
    EXPECT_EQ(slurp(path()), *key + "\n");
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(warning.rfind("⚠️  分享密钥文件 " + path() + " ", 0), 0U) << warning;
    // What a link pointed at is left as it was.
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(slurp(elsewhere), old + "\n");
      EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::others_read);
    }
  }
}

TEST_F(ShareKeyTest, AKeyFileOfAnotherUserIsReplaced) {
  const std::string old(48, 'b');
  spit(path(), old + "\n");
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
  if (::chown(path().c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs to give a file away";
  std::string warning;
  auto key = LoadOrCreateShareKey(path(), &warning);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_NE(*key, old);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_FALSE(warning.empty());
}

TEST_F(ShareKeyTest, AFifoInPlaceOfTheKeyNeverBlocks) {
  fs::create_directories(fs::path(path()).parent_path());
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return LoadOrCreateShareKey(path()); });
  const bool answered = pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!answered) {
    // Let the blocked open go, so the test ends.
    int fd = ::open(path().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto key = pending.get();
  ASSERT_TRUE(answered) << "reading the key waited on a FIFO";
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_TRUE(fs::is_regular_file(path()));
  EXPECT_EQ(slurp(path()), *key + "\n");
}

TEST_F(ShareKeyTest, TheProbeMakesAFirstKeyButReplacesNothing) {
  auto made = ShareKeyForProbe(path());
  ASSERT_TRUE(made);
  EXPECT_EQ(slurp(path()), *made + "\n");
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ShareKeyForProbe(path()), made);
  // A file others may know is the daemon's to replace, with its warning.
  fs::permissions(path(), fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(ShareKeyForProbe(path()), std::nullopt);
  EXPECT_EQ(slurp(path()), *made + "\n");
}

TEST_F(ShareKeyTest, ResetReplacesTheKeyPrivately) {
  spit(path(), std::string(48, 'a') + "\n");
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  auto fresh = ResetShareKey(path());
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  EXPECT_NE(*fresh, std::string(48, 'a'));
  EXPECT_EQ(slurp(path()), *fresh + "\n");
  EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path()).parent_path()),
                          fs::directory_iterator()),
            1);
}

// What a user may have put into the file: a usable key is kept as it is (an editor's line
// end dropped), anything a link cannot carry or too short to be safe is replaced.
TEST_F(ShareKeyTest, FileContentsThatAreNoKeyAreReplaced) {
  const std::string good(32, 'k');
  struct Case {
    const char* name;
    std::string content;
    std::string kept;  // the key taken from the file; empty: replaced
  };
  const Case cases[] = {
      {"hexadecimal key", std::string(48, 'f') + "\n", std::string(48, 'f')},
      {"URL-safe key with CRLF", good + "-_Z9\r\n", good + "-_Z9"},
      {"31 characters", std::string(31, 'k'), ""},
      {"empty", "", ""},
      {"space inside", good + " x", ""},
      {"ampersand", good + "&x=1", ""},
      {"non-ASCII", good + "密钥", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path(), c.content);
    fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
    auto key = LoadOrCreateShareKey(path());
    ASSERT_TRUE(key.ok()) << key.error().message;
    if (!c.kept.empty()) {
      EXPECT_EQ(*key, c.kept);
      EXPECT_EQ(slurp(path()), c.content);
    } else {
      EXPECT_TRUE(urlSafe(*key) && key->size() >= 32) << *key;
      EXPECT_EQ(slurp(path()), *key + "\n");
    }
  }
}

// The daemon and the share command may both be the first to need the key: they must hand out
// the same one, or the link printed would not open.
TEST_F(ShareKeyTest, SimultaneousFirstUsesAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fs::remove(path());
    constexpr int kThreads = 8;
    std::vector<std::string> keys(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready < kThreads) {
        }
        auto key = LoadOrCreateShareKey(path());
        keys[i] = key ? *key : "error: " + key.error().message;
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(slurp(path()), keys[0] + "\n");
  }
}

TEST_F(ShareKeyTest, UnreadableKeyIsAnError) {
  fs::create_directories(path());
  auto key = LoadOrCreateShareKey(path());
  ASSERT_FALSE(key.ok());
  // A directory is no key file, but no file can be renamed over it either.
  EXPECT_EQ(key.error().message, "保存分享密钥失败: rename " + path() + ": Is a directory");
}

// Asks until the store gives `want`: the file's check may take its report a moment after
// the change.
bool GivesSoon(ShareKeyStore& store, const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto key = store.Current();
    if (key.ok() && *key == want) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(ShareKeyTest, StoreNoticesTheKeyEditedInPlace) {
  ShareKeyStore store(path());
  auto first = store.Current();
  ASSERT_TRUE(first.ok()) << first.error().message;
  const std::string edited(48, 'e');
  {
    // Rewritten where it lies, as an editor that saves in place does.
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << edited << "\n";
  }
  EXPECT_TRUE(GivesSoon(store, edited));
}

constexpr platform::FileVersionPolicy kQuickPolicy{true, std::chrono::milliseconds(20)};

TEST_F(ShareKeyTest, StoreSeesAKeyReplacedByAnotherProcess) {
  struct Case {
    const char* name;
    platform::FileVersionPolicy policy;
  };
  const Case cases[] = {
      {"change reports", kQuickPolicy},
      {"a look now and then", {false, std::chrono::milliseconds(20)}},
      {"a look at every call", platform::FileVersionCheck::kEveryQuestion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir() / "home/.kel-varda");
    ShareKeyStore store(path(), c.policy);
    auto first = store.Current();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*store.Current(), *first);
    auto replaced = ResetShareKey(path());
    ASSERT_TRUE(replaced.ok());
    if (c.policy.maxAge.count() == 0) {
      EXPECT_EQ(*store.Current(), *replaced) << "looked at on every call";
    }
    EXPECT_TRUE(GivesSoon(store, *replaced));
    EXPECT_FALSE(ShareKeyMatches(*first, *store.Current()));
    // Removed: a fresh key is made in its place.
    fs::remove(path());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (*store.Current() == *replaced && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(*store.Current(), *replaced);
    EXPECT_EQ(*store.Current(), slurp(path()).substr(0, store.Current()->size()));
  }
}

TEST_F(ShareKeyTest, NoThreadGetsAReplacedKeyOnceTheReplacementIsSeen) {
  // The I/O threads ask at once; once one of them has been given the new key after a reset
  // by another process, none may be given the old one again, however the questions
  // interleave with taking the report.
  ShareKeyStore store(path(), kQuickPolicy);
  ASSERT_TRUE(store.Current().ok());
  constexpr int kResets = 30;
  std::vector<std::string> old(kResets);  // old[i]: the key reset i replaced
  std::atomic<int> done{0};               // resets finished
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::atomic<int> asked{0};
  constexpr int kAskers = 3;
  std::vector<std::thread> askers;
  askers.reserve(kAskers);
  for (int t = 0; t < kAskers; ++t) {
    askers.emplace_back([&] {
      while (!stop.load()) {
        const int finished = done.load();
        auto key = store.CurrentShared();
        if (!key.ok()) {
          ++stale;
          continue;
        }
        for (int i = 0; i < finished; ++i) {
          if (**key == old[i]) ++stale;
        }
        ++asked;
      }
    });
  }
  for (int i = 0; i < kResets; ++i) {
    old[i] = *store.Current();
    auto fresh = ResetShareKey(path());
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(GivesSoon(store, *fresh));
    done.store(i + 1);
    while (asked.load() < (i + 1) * 20) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(ShareKeyMatchesTest, WholeKeyOnly) {
  const std::string real = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string presented;
    std::string real;
    bool want;
  };
  const Case cases[] = {
      {real, real, true},
      {"0123456789abcdef0123456789abcdee", real, false},  // last character
      {"1123456789abcdef0123456789abcdef", real, false},  // first character
      {real.substr(0, 31), real, false},
      {real + "0", real, false},
      {"", real, false},
      {"", "", false},  // no key matches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presented + " / " + c.real);
    EXPECT_EQ(ShareKeyMatches(c.presented, c.real), c.want);
  }
}

}  // namespace
}  // namespace kv::security
