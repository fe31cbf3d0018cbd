#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;
using kv::testing::ReadDescriptor;
using kv::testing::spit;

class MappedFileTest : public kv::testing::TempDirTest {};

TEST_F(MappedFileTest, MapsTheWholeFileAndKeepsItsDescriptor) {
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += std::to_string(i) + ',';
  spit("big", text);
  spit("empty", "");
  for (const auto& [name, want] :
       {std::pair<std::string, std::string>{"big", text}, {"empty", ""}}) {
    SCOPED_TRACE(name);
    auto mapped = MappedFile::Open(name);
    ASSERT_TRUE(mapped) << mapped.error().message;
    EXPECT_EQ(mapped->bytes(), want);
    EXPECT_NE(mapped->bytes().data(), nullptr);
    ASSERT_GE(mapped->fd(), 0);
    EXPECT_EQ(ReadDescriptor(mapped->fd()), want);
  }
}

TEST_F(MappedFileTest, OutlivesTheFileBeingReplaced) {
  spit("list.json", "[1, 2, 3]");
  auto mapped = MappedFile::Open("list.json");
  ASSERT_TRUE(mapped);
  ASSERT_TRUE(ReplaceFileAtomic("list.json", "[4]"));
  fs::remove("list.json");
  EXPECT_EQ(mapped->bytes(), "[1, 2, 3]");
  // Moving hands the mapping over whole; the moved-from one holds nothing.
  MappedFile moved = std::move(*mapped);
  EXPECT_EQ(moved.bytes(), "[1, 2, 3]");
  EXPECT_EQ(mapped->bytes(), "");
  EXPECT_EQ(mapped->fd(), -1);
  MappedFile assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.bytes(), "[1, 2, 3]");
  EXPECT_EQ(ReadDescriptor(assigned.fd()), "[1, 2, 3]");
}

TEST_F(MappedFileTest, ACopyKeepsWhatTheFileHeldWhenItWasMade) {
  std::string text(300000, 'a');
  spit("list.json", text);
  // Not in the temporary directory, which may lie in memory: beside the file.
  ::setenv("TMPDIR", (dir() / "no-such-dir").c_str(), 1);
  auto copy = MappedFile::Copy("list.json");
  ASSERT_TRUE(copy) << copy.error().message;
  // Shortened and rewritten in place: a mapping of the file itself would fault here.
  spit("list.json", "[]");
  EXPECT_EQ(copy->bytes(), text);
  EXPECT_EQ(ReadDescriptor(copy->fd()), text);
  EXPECT_FALSE(copy->IsGuarded());
  spit("list.json", "");
  auto empty = MappedFile::Copy("list.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), "");
}

struct stat StatOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

TEST_F(MappedFileTest, AGuardedMappingIsTheFileItselfAndSurvivesItsShortening) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ',';
  spit("list.json", text);
  auto mapped = MappedFile::Guarded("list.json");
  ASSERT_TRUE(mapped) << mapped.error().message;
  ASSERT_TRUE(mapped->IsGuarded());
  struct stat file {};
  ASSERT_EQ(::stat("list.json", &file), 0);
  EXPECT_EQ(StatOf(mapped->fd()).st_ino, file.st_ino) << "a copy, not the file";
  EXPECT_EQ(mapped->bytes(), text);
  EXPECT_FALSE(mapped->Damaged());

  // Cut in place to a few bytes: without the guard, reading past them kills the process.
  ASSERT_EQ(::truncate("list.json", 5), 0);
  std::string_view bytes = mapped->bytes();
  ASSERT_EQ(bytes.size(), text.size());
  EXPECT_EQ(bytes.substr(0, 5), text.substr(0, 5));
  EXPECT_EQ(bytes.substr(200000, 3), std::string(3, '\0'));
  EXPECT_EQ(bytes.find_first_not_of('\0', 70000), std::string_view::npos);
  EXPECT_TRUE(mapped->Damaged());

  // A guard goes with the mapping and is free again once it is gone.
  MappedFile moved = std::move(*mapped);
  EXPECT_TRUE(moved.Damaged());
  EXPECT_FALSE(mapped->IsGuarded());
  moved = MappedFile();
  spit("next.json", text);
  auto next = MappedFile::Guarded("next.json");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->Damaged());
}

TEST_F(MappedFileTest, WithoutAFreeGuardAMappingIsACopy) {
  const std::string text(100000, 'x');
  spit("list.json", text);
  LimitGuardedMappingsForTesting(1);
  auto first = MappedFile::Guarded("list.json");
  auto second = MappedFile::Guarded("list.json");
  LimitGuardedMappingsForTesting(-1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(first->IsGuarded());
  EXPECT_FALSE(second->IsGuarded());
  struct stat file {};
  ASSERT_EQ(::stat("list.json", &file), 0);
  EXPECT_NE(StatOf(second->fd()).st_ino, file.st_ino);
  ASSERT_EQ(::truncate("list.json", 0), 0);
  EXPECT_EQ(second->bytes(), text);
}

TEST_F(MappedFileTest, AFaultOutsideTheGuardedMappingsStillEndsTheProcess) {
  spit("guarded.json", std::string(100000, 'g'));
  spit("plain.json", std::string(100000, 'p'));
  auto guarded = MappedFile::Guarded("guarded.json");
  ASSERT_TRUE(guarded);
  auto touchCutMapping = [] {
    auto plain = MappedFile::Open("plain.json");
    if (!plain || ::truncate("plain.json", 0) != 0) std::_Exit(3);
    volatile char c = plain->bytes()[50000];
    (void)c;
    std::_Exit(0);
  };
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer its handler is the one before ours: it reports the fault and exits.
  EXPECT_EXIT(touchCutMapping(), ::testing::ExitedWithCode(1), "AddressSanitizer: BUS");
#else
  EXPECT_EXIT(touchCutMapping(), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

TEST_F(MappedFileTest, FailsWithTheReasonAndThePath) {
  fs::create_directories("dir");
  spit("file", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "open missing: No such file or directory"},
      {"dir", "read dir: Is a directory"},
      {"file/below", "open file/below: Not a directory"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto mapped = MappedFile::Open(path);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message, message);
    auto copy = MappedFile::Copy(path);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message, message);
  }
}

}  // namespace
}  // namespace kv::platform
