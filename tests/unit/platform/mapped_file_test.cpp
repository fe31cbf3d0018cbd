#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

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
  auto copy = MappedFile::Copy("list.json");
  ASSERT_TRUE(copy) << copy.error().message;
  // Shortened and rewritten in place: a mapping of the file itself would fault here.
  spit("list.json", "[]");
  EXPECT_EQ(copy->bytes(), text);
  EXPECT_EQ(ReadDescriptor(copy->fd()), text);
  spit("list.json", "");
  auto empty = MappedFile::Copy("list.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), "");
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
