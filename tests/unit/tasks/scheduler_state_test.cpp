/*
 * Checks the scheduler's state file: the exact text FormatState produces, how the two flags are
 * read back, and how SetScheduled updates the file. Reading is a plain substring search, not JSON
 * parsing, so the spacing of the written template is part of the contract between writer and
 * reader. SetScheduled reads the old state first, keeps the user's stop flag and then replaces the
 * file; an error in any of these steps must leave an existing file as it was. The fixture places
 * the file in a home directory below the test's temporary one.
 */
#include "tasks/scheduler_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/temp_dir.hpp"

namespace kv::tasks {
namespace {

using kv::testing::slurp;
using kv::testing::spit;

namespace fs = std::filesystem;
using kv::testing::ScopedTimeZone;

// Keeps the fraction of the second, which the FormatState cases need to show that it is dropped
// rather than rounded.
TimePoint at(const char* rfc3339) {
  auto i = platform::ParseRFC3339(rfc3339);
  EXPECT_TRUE(i.has_value()) << rfc3339;
  return TimePoint(std::chrono::seconds(i->seconds) + std::chrono::nanoseconds(i->nanos));
}

// Text that ends in a newline gives an empty last element, so a count of seven also proves that
// the file has no trailing newline.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto nl = text.find('\n', start);
    // Without a further newline, nl is npos and the length is far too large, which substr cuts to
    // the rest of the text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// A time that is set appears in the local zone, so 01:15:02Z becomes 09:15:02+08:00 in Shanghai. A
// time that is not set appears as year 1 with Z, whatever the zone.
TEST(FormatState, WritesTheSevenLineTemplate) {
  struct Case {
    const char* name;
    const char* zone;
    State state;
    const char* want;
  } cases[] = {
      {"local zone UTC+8, task on", "Asia/Shanghai",
       State{false, true, at("2025-03-01T01:15:02Z"), std::nullopt, std::nullopt},
       "{\n"
       "  \"user_stopped\": false,\n"
       "  \"scheduled\": true,\n"
       "  \"last_update_time\": \"2025-03-01T09:15:02+08:00\",\n"
       "  \"last_stop_time\": \"0001-01-01T00:00:00Z\",\n"
       "  \"last_start_time\": \"0001-01-01T00:00:00Z\"\n"
       "}"},
      {"UTC gives Z, fractions dropped", "UTC",
       State{true, false, at("2025-03-01T01:15:02.999999999Z"), at("2024-12-31T23:59:59Z"),
             at("2025-01-01T00:00:00.5Z")},
       "{\n"
       "  \"user_stopped\": true,\n"
       "  \"scheduled\": false,\n"
       "  \"last_update_time\": \"2025-03-01T01:15:02Z\",\n"
       "  \"last_stop_time\": \"2024-12-31T23:59:59Z\",\n"
       "  \"last_start_time\": \"2025-01-01T00:00:00Z\"\n"
       "}"},
      {"all unset, negative offset", "America/New_York", State{},
       "{\n"
       "  \"user_stopped\": false,\n"
       "  \"scheduled\": false,\n"
       "  \"last_update_time\": \"0001-01-01T00:00:00Z\",\n"
       "  \"last_stop_time\": \"0001-01-01T00:00:00Z\",\n"
       "  \"last_start_time\": \"0001-01-01T00:00:00Z\"\n"
       "}"},
      {"zone west of UTC", "America/New_York",
       State{false, true, at("2025-07-04T16:30:00Z"), std::nullopt, std::nullopt},
       "{\n"
       "  \"user_stopped\": false,\n"
       "  \"scheduled\": true,\n"
       "  \"last_update_time\": \"2025-07-04T12:30:00-04:00\",\n"
       "  \"last_stop_time\": \"0001-01-01T00:00:00Z\",\n"
       "  \"last_start_time\": \"0001-01-01T00:00:00Z\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone tz(c.zone);
    EXPECT_EQ(FormatState(c.state), c.want);
  }
}

// Both helpers must agree. An empty pattern is found in every text of the table, even the empty
// one, and "aabab" needs a second attempt from index 1 to find "abab".
TEST(TextHelpers, ContainsAndFindSubstring) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  } cases[] = {
      {"", "", true},       {"abc", "", true},     {"xabcx", "abc", true},  {"abc", "abc", true},
      {"ab", "abc", false}, {"abd", "abc", false}, {"aabab", "abab", true}, {"ABC", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    EXPECT_EQ(contains(c.text, c.pattern), c.want);
    EXPECT_EQ(findSubstring(c.text, c.pattern), c.want);
  }
}

class SchedulerStateTest : public kv::testing::TempDirTest {
 protected:
  fs::path configDir() const { return dir() / "home" / ".kel-varda"; }
  fs::path stateFile() const { return configDir() / "scheduler_state.json"; }
  // Makes a new handle for each call, so the tests see what is in the file and not something an
  // earlier handle remembered.
  SchedulerState handle() const { return NewSchedulerState(); }
};

TEST_F(SchedulerStateTest, LivesInTheHomeDirectory) {
  EXPECT_EQ(handle().StateFile(), stateFile().string());
  EXPECT_EQ(handle().ConfigDir(), configDir().string());
  // Without a home directory, relative to the working directory.
  EXPECT_EQ(SchedulerState(".kel-varda").StateFile(), ".kel-varda/scheduler_state.json");
}

// A flag is on when its quoted key, a colon, one space and lowercase true occur in that order
// anywhere in the text. The surroundings do not matter, so a match inside another value counts,
// while valid JSON without the space does not.
TEST_F(SchedulerStateTest, ReadsFlagsBySubstringMatch) {
  struct Case {
    const char* name;
    std::string content;
    bool userStopped;
    bool scheduled;
  } cases[] = {
      {"empty file", "", false, false},
      {"written file, both on",
       FormatState(State{true, true, at("2025-03-01T01:15:02Z"), std::nullopt, std::nullopt}), true,
       true},
      {"written file, both off", FormatState(State{}), false, false},
      {"no space after the colon", "{\"user_stopped\":true, \"scheduled\":true}", false, false},
      {"capital True", "{\"user_stopped\": True, \"scheduled\": True}", false, false},
      {"two spaces", "{\"scheduled\":  true}", false, false},
      {"pattern inside another value", "{\"note\": \"x\"user_stopped\": true!\"}", true, false},
      {"not JSON at all", "\"scheduled\": true", false, true},
      {"unquoted key", "{user_stopped: true, scheduled: true}", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(stateFile(), c.content);
    auto stopped = handle().GetUserStopped();
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, c.userStopped);
    EXPECT_EQ(handle().IsScheduled(), c.scheduled);
  }
}

// loadState tells a missing file from a failed read: it succeeds with an empty optional.
// GetUserStopped turns that into false.
TEST_F(SchedulerStateTest, MissingFileReadsAsOffWithoutError) {
  auto stopped = handle().GetUserStopped();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(handle().IsScheduled());
  auto loaded = handle().loadState();
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE(loaded->has_value());
  EXPECT_FALSE(fs::exists(configDir())) << "reading must not create the directory";
}

TEST_F(SchedulerStateTest, UnreadableFileIsAnErrorAndIsNotOverwritten) {
  // Reading a directory fails even for root, whom a file without read permission would not stop.
  fs::create_directories(stateFile());  // a directory where the file should be
  std::string want = "read " + stateFile().string() + ": Is a directory";

  auto stopped = handle().GetUserStopped();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, want);
  // IsScheduled returns a plain bool, so a failed read looks the same as switched off.
  // GetUserStopped passes the error on.
  EXPECT_FALSE(handle().IsScheduled());
  // Changing one flag needs the other's old value, so the failed read ends the call before
  // anything is written.
  auto set = handle().SetScheduled(true);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, want);
  EXPECT_TRUE(fs::is_directory(stateFile()));
}

TEST_F(SchedulerStateTest, SetScheduledCreatesDirectoryAndFile) {
  ScopedTimeZone tz("Asia/Shanghai");
  ::umask(022);
  // Floored because the file stores whole seconds. Started at 10:00:05.6 and written at
  // 10:00:05.7, the stamp says 10:00:05, which would lie before an unfloored start.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto ok = handle().SetScheduled(true);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(ok) << ok.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(configDir().c_str(), &st), 0);
  // The wide mask also covers the setuid, setgid and sticky bits. The expected modes rely on the
  // umask of 022 set above.
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  ASSERT_EQ(::stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  auto lines = splitLines(slurp(stateFile()));
  ASSERT_EQ(lines.size(), 7U) << slurp(stateFile());
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"user_stopped\": false,");
  EXPECT_EQ(lines[2], "  \"scheduled\": true,");
  EXPECT_EQ(lines[4], "  \"last_stop_time\": \"0001-01-01T00:00:00Z\",");
  EXPECT_EQ(lines[5], "  \"last_start_time\": \"0001-01-01T00:00:00Z\"");
  EXPECT_EQ(lines[6], "}");

  const std::string prefix = "  \"last_update_time\": \"";
  const std::string suffix = "+08:00\",";
  ASSERT_EQ(lines[3].rfind(prefix, 0), 0U) << lines[3];
  // Ensures that the subtractions from the line's length below cannot wrap around.
  ASSERT_GT(lines[3].size(), prefix.size() + suffix.size());
  ASSERT_EQ(lines[3].substr(lines[3].size() - suffix.size()), suffix) << lines[3];
  // Drops the prefix and the closing quote and comma, hence the 2, but keeps the offset so that
  // the stamp can be parsed.
  std::string stamp = lines[3].substr(prefix.size(), lines[3].size() - prefix.size() - 2);
  // Nineteen characters of date and time plus six of offset; a fraction would make it longer.
  EXPECT_EQ(stamp.size(), 25U) << "whole seconds only: " << stamp;
  TimePoint written = at(stamp.c_str());
  EXPECT_LE(before, written);
  EXPECT_LE(written, after);

  EXPECT_TRUE(handle().IsScheduled());
}

TEST_F(SchedulerStateTest, SetScheduledKeepsUserStoppedAndResetsReservedTimes) {
  ScopedTimeZone tz("UTC");
  // Starts with all three times set, to show that the stop and start times are not carried over.
  spit(stateFile(), FormatState(State{true, true, at("2020-01-01T00:00:00Z"),
                                      at("2020-01-02T00:00:00Z"), at("2020-01-03T00:00:00Z")}));
  ASSERT_TRUE(handle().SetScheduled(false));

  auto lines = splitLines(slurp(stateFile()));
  ASSERT_EQ(lines.size(), 7U);
  EXPECT_EQ(lines[1], "  \"user_stopped\": true,");
  EXPECT_EQ(lines[2], "  \"scheduled\": false,");
  // The old update time must have been replaced; its new value depends on the clock and is not
  // compared.
  EXPECT_NE(lines[3], "  \"last_update_time\": \"2020-01-01T00:00:00Z\",");
  EXPECT_EQ(lines[4], "  \"last_stop_time\": \"0001-01-01T00:00:00Z\",");
  EXPECT_EQ(lines[5], "  \"last_start_time\": \"0001-01-01T00:00:00Z\"");
  auto stopped = handle().GetUserStopped();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(handle().IsScheduled());
}

TEST_F(SchedulerStateTest, WriteFailures) {
  // The per-user directory cannot be created below a regular file.
  spit(dir() / "plain", "x");
  // The parent of this directory is a regular file, so both creating it and looking below it fail
  // with "Not a directory".
  SchedulerState blocked((dir() / "plain" / ".kel-varda").string());
  auto st = blocked.saveState(State{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "创建配置目录失败: mkdir " + (dir() / "plain").string() + ": Not a directory");
  // Through SetScheduled the read fails first, and its error comes back unchanged.
  st = blocked.SetScheduled(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "stat " + blocked.StateFile() + ": Not a directory");

  // A failed replacement reports the platform's text and leaves the old file whole.
  std::string old = FormatState(State{false, true, std::nullopt, std::nullopt, std::nullopt});
  spit(stateFile(), old);
  platform::InjectReplaceFailureForTesting(true);
  st = handle().SetScheduled(false);
  // Switched off before the first assertion, because a failed ASSERT would return and leave later
  // replacements failing too.
  platform::InjectReplaceFailureForTesting(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "rename " + stateFile().string() + ": Input/output error");
  EXPECT_EQ(slurp(stateFile()), old);
  EXPECT_TRUE(handle().IsScheduled());
}

}  // namespace
}  // namespace kv::tasks
