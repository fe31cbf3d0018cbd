#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

using kv::testing::slurp;

namespace fs = std::filesystem;

class FsTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    m_oldUmask = ::umask(022);
  }
  void TearDown() override {
    ::umask(m_oldUmask);
    InjectReplaceFailureForTesting(false);
    TempDirTest::TearDown();
  }

  static void put(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in `dir`, hidden ones included.
  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mode_t m_oldUmask = 022;
};

// --- Stat -------------------------------------------------------------------------------

TEST_F(FsTest, StatMissingGivesNullopt) {
  auto st = Stat("nothing-here");
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_FALSE(st->has_value());
}

TEST_F(FsTest, StatRegularFile) {
  put("f.txt", "hello");
  ::chmod("f.txt", 0640);
  auto st = Stat("f.txt");
  ASSERT_TRUE(st.ok()) << st.error().message;
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->type, FileType::kRegular);
  EXPECT_EQ((*st)->size, 5);
  EXPECT_EQ((*st)->mode, 0640u);
}

TEST_F(FsTest, StatDirectory) {
  fs::create_directory("d");
  auto st = Stat("d");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->type, FileType::kDirectory);
}

TEST_F(FsTest, StatFollowsLinks) {
  put("target", "abc");
  fs::create_symlink("target", "link");
  fs::create_symlink("absent", "dangling");
  auto st = Stat("link");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->type, FileType::kRegular);
  auto dangling = Stat("dangling");
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(dangling->has_value());
}

TEST_F(FsTest, StatOtherFailureIsAnError) {
  put("file", "x");
  auto st = Stat("file/below");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "stat file/below: Not a directory");
}

// --- ReadFile ---------------------------------------------------------------------------

TEST_F(FsTest, ReadFileWholeContent) {
  std::string big(200000, 'a');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('0' + i % 10);
  big += std::string("\0tail", 5);
  put("big.bin", big);
  auto got = ReadFile("big.bin");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, big);
}

TEST_F(FsTest, ReadFileEmpty) {
  put("empty", "");
  auto got = ReadFile("empty");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST_F(FsTest, ReadFileMissing) {
  auto got = ReadFile("config/config.toml");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "open config/config.toml: No such file or directory");
}

TEST_F(FsTest, ReadFileDirectory) {
  fs::create_directory("dir");
  auto got = ReadFile("dir");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "read dir: Is a directory");
}

TEST_F(FsTest, ReadFileUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  put("secret", "x");
  ::chmod("secret", 0);
  auto got = ReadFile("secret");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "open secret: Permission denied");
}

// --- MakeDirs ---------------------------------------------------------------------------

TEST_F(FsTest, MakeDirsNested) {
  ASSERT_TRUE(MakeDirs("a/b/c").ok());
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  EXPECT_EQ(modeOf("a"), 0755u);
  EXPECT_EQ(modeOf("a/b"), 0755u);
  EXPECT_EQ(modeOf("a/b/c"), 0755u);
}

TEST_F(FsTest, MakeDirsUnderUmask) {
  ::umask(077);
  ASSERT_TRUE(MakeDirs("private/x").ok());
  EXPECT_EQ(modeOf("private"), 0700u);
  EXPECT_EQ(modeOf("private/x"), 0700u);
}

TEST_F(FsTest, MakeDirsExistingDirectory) {
  fs::create_directory("data");
  ::chmod("data", 0700);
  put("data/keep", "k");
  ASSERT_TRUE(MakeDirs("data").ok());
  EXPECT_EQ(modeOf("data"), 0700u);  // left as it was
  EXPECT_EQ(slurp("data/keep"), "k");
}

TEST_F(FsTest, MakeDirsTrailingSlash) {
  ASSERT_TRUE(MakeDirs("x/y/").ok());
  EXPECT_TRUE(fs::is_directory("x/y"));
}

TEST_F(FsTest, MakeDirsAbsolute) {
  std::string p = (dir() / "abs" / "deep").string();
  ASSERT_TRUE(MakeDirs(p).ok());
  EXPECT_TRUE(fs::is_directory(p));
}

TEST_F(FsTest, MakeDirsFileInTheWay) {
  put("data", "not a dir");
  auto st = MakeDirs("data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "mkdir data: Not a directory");
  EXPECT_EQ(slurp("data"), "not a dir");
}

TEST_F(FsTest, MakeDirsFileInTheWayOfAParent) {
  put("config", "file");
  auto st = MakeDirs("config/sub");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "mkdir config: Not a directory");
}

// --- WriteNewFile -----------------------------------------------------------------------

TEST_F(FsTest, WriteNewFileCreatesWithMode) {
  ASSERT_TRUE(WriteNewFile("new.toml", "content\n", 0600).ok());
  EXPECT_EQ(slurp("new.toml"), "content\n");
  EXPECT_EQ(modeOf("new.toml"), 0600u);
}

TEST_F(FsTest, WriteNewFileModeUnderUmask) {
  ASSERT_TRUE(WriteNewFile("n", "x", 0666).ok());
  EXPECT_EQ(modeOf("n"), 0644u);
}

TEST_F(FsTest, WriteNewFileRefusesExistingFile) {
  put("old", "old content");
  ::chmod("old", 0644);
  auto st = WriteNewFile("old", "new content", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open old: File exists");
  EXPECT_EQ(slurp("old"), "old content");
  EXPECT_EQ(modeOf("old"), 0644u);
}

TEST_F(FsTest, WriteNewFileRefusesDirectory) {
  fs::create_directory("d");
  auto st = WriteNewFile("d", "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open d: File exists");
}

TEST_F(FsTest, WriteNewFileRefusesDanglingLink) {
  fs::create_symlink("elsewhere", "link");
  auto st = WriteNewFile("link", "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open link: File exists");
  EXPECT_FALSE(fs::exists("elsewhere"));
}

TEST_F(FsTest, WriteNewFileMissingDirectory) {
  auto st = WriteNewFile("nodir/f", "x", 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "open nodir/f: No such file or directory");
}

// --- ReplaceFileAtomic ------------------------------------------------------------------

TEST_F(FsTest, ReplaceCreatesNewFile0644) {
  fs::create_directory("data");
  ASSERT_TRUE(ReplaceFileAtomic("data/list.json", "[]").ok());
  EXPECT_EQ(slurp("data/list.json"), "[]");
  EXPECT_EQ(modeOf("data/list.json"), 0644u);
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, ReplaceNewFileUnderOtherUmask) {
  ::umask(027);
  ASSERT_TRUE(ReplaceFileAtomic("f", "x").ok());
  EXPECT_EQ(modeOf("f"), 0640u);
}

TEST_F(FsTest, ReplaceWithoutDirectoryPart) {
  ASSERT_TRUE(ReplaceFileAtomic("plain.json", "abc").ok());
  EXPECT_EQ(slurp("plain.json"), "abc");
  EXPECT_EQ(entries("."), std::vector<std::string>{"plain.json"});
}

TEST_F(FsTest, ReplaceExistingKeepsMode) {
  fs::create_directory("data");
  put("data/list.json", "old old old old");
  ::chmod("data/list.json", 0600);
  ASSERT_TRUE(ReplaceFileAtomic("data/list.json", "new").ok());
  EXPECT_EQ(slurp("data/list.json"), "new");
  EXPECT_EQ(modeOf("data/list.json"), 0600u);
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, ReplaceExistingKeepsWiderMode) {
  put("f", "old");
  ::chmod("f", 0664);
  ASSERT_TRUE(ReplaceFileAtomic("f", "new").ok());
  EXPECT_EQ(modeOf("f"), 0664u);
}

TEST_F(FsTest, ReplaceIsARename) {
  // A reader holding the old file keeps seeing the old content: the file was replaced,
  // not rewritten in place.
  put("f", "old");
  std::ifstream reader("f", std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(ReplaceFileAtomic("f", "new content").ok());
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(slurp("f"), "new content");
}

TEST_F(FsTest, ReplaceEmptyData) {
  put("f", "something");
  ASSERT_TRUE(ReplaceFileAtomic("f", "").ok());
  EXPECT_EQ(slurp("f"), "");
}

TEST_F(FsTest, ReplaceInjectedFailureKeepsOldContent) {
  fs::create_directory("data");
  put("data/list.json", "old content");
  ::chmod("data/list.json", 0600);
  InjectReplaceFailureForTesting(true);
  auto st = ReplaceFileAtomic("data/list.json", "new content");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "rename data/list.json: Input/output error");
  EXPECT_EQ(slurp("data/list.json"), "old content");
  EXPECT_EQ(modeOf("data/list.json"), 0600u);
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, ReplaceInjectedFailureLeavesNoNewFile) {
  fs::create_directory("data");
  InjectReplaceFailureForTesting(true);
  auto st = ReplaceFileAtomic("data/list.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(entries("data").empty());
}

TEST_F(FsTest, ReplaceInjectedFailureIsOneShot) {
  InjectReplaceFailureForTesting(true);
  EXPECT_FALSE(ReplaceFileAtomic("f", "1").ok());
  ASSERT_TRUE(ReplaceFileAtomic("f", "2").ok());
  EXPECT_EQ(slurp("f"), "2");
}

TEST_F(FsTest, ReplaceMissingDirectoryFails) {
  auto st = ReplaceFileAtomic("nodir/list.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos)
      << st.error().message;
  EXPECT_FALSE(fs::exists("nodir"));
}

TEST_F(FsTest, ReplaceOverDirectoryFailsAndCleansUp) {
  fs::create_directories("data/list.json");
  auto st = ReplaceFileAtomic("data/list.json", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "rename data/list.json: Is a directory");
  EXPECT_TRUE(fs::is_directory("data/list.json"));
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, ReplaceWithExactModeDropsTheOldModeAndTellsTheFailedStep) {
  put("key", "old");
  ::chmod("key", 0644);
  ReplaceStep step = ReplaceStep::kWrite;
  ASSERT_TRUE(ReplaceFileAtomic("key", "new", 0600, {.exactMode = true, .tempPath = {}}, &step));
  EXPECT_EQ(step, ReplaceStep::kNone);
  EXPECT_EQ(modeOf("key"), 0600u);
  EXPECT_EQ(slurp("key"), "new");

  // At a given temporary path, which must not exist yet.
  ASSERT_TRUE(ReplaceFileAtomic("key", "newer", 0600, {.exactMode = true, .tempPath = "t1"}));
  EXPECT_EQ(slurp("key"), "newer");
  EXPECT_FALSE(fs::exists("t1"));
  put("t2", "someone's");
  EXPECT_FALSE(ReplaceFileAtomic("key", "x", 0600, {.exactMode = true, .tempPath = "t2"}, &step));
  EXPECT_EQ(step, ReplaceStep::kWrite);
  EXPECT_EQ(slurp("t2"), "someone's");

  fs::create_directories("dir/inside");
  EXPECT_FALSE(ReplaceFileAtomic("dir", "x", 0644, {}, &step));
  EXPECT_EQ(step, ReplaceStep::kRename);
  EXPECT_EQ(entries("."), (std::vector<std::string>{"dir", "key", "t2"}));
}

// --- AtomicFile -------------------------------------------------------------------------

TEST_F(FsTest, AtomicFileWritesPiecesAndCommits) {
  fs::create_directory("data");
  put("data/list.json", "old");
  ::chmod("data/list.json", 0600);
  auto file = AtomicFile::Create("data/list.json");
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_TRUE(file->Write("[").ok());
  ASSERT_TRUE(file->Write("").ok());
  ASSERT_TRUE(file->Write("1,2]").ok());
  // Until the commit the old file stands, and the temporary file is hidden beside it.
  EXPECT_EQ(slurp("data/list.json"), "old");
  auto names = entries("data");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(".list.json.", 0), 0u) << names[0];
  EXPECT_EQ(names[0].substr(names[0].size() - 4), ".tmp") << names[0];
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(slurp("data/list.json"), "[1,2]");
  EXPECT_EQ(modeOf("data/list.json"), 0600u);
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, AtomicFileNewFileMode) {
  {
    auto file = AtomicFile::Create("new.json");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("x").ok());
    ASSERT_TRUE(file->Commit().ok());
  }
  EXPECT_EQ(modeOf("new.json"), 0644u);
  {
    auto file = AtomicFile::Create("private.json", 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Commit().ok());
  }
  EXPECT_EQ(modeOf("private.json"), 0600u);
  EXPECT_EQ(slurp("private.json"), "");
}

TEST_F(FsTest, AtomicFileAbandonedWithoutCommit) {
  put("keep.json", "old content");
  {
    auto file = AtomicFile::Create("keep.json");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write(std::string(3 << 20, 'n')).ok());  // reaches the disk
    EXPECT_EQ(entries(".").size(), 2u);
  }
  EXPECT_EQ(slurp("keep.json"), "old content");
  EXPECT_EQ(entries("."), std::vector<std::string>{"keep.json"});
  {
    auto file = AtomicFile::Create("absent.json");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("x").ok());
  }
  EXPECT_EQ(entries("."), std::vector<std::string>{"keep.json"});
}

TEST_F(FsTest, AtomicFileLargeAndMixedWrites) {
  // Pieces around the 1 MiB buffer: small ones, one that overflows the buffer, one larger
  // than the buffer on its own, and small ones again.
  std::string want;
  auto file = AtomicFile::Create("big.bin");
  ASSERT_TRUE(file.ok());
  auto piece = [&](size_t n, char seed) {
    std::string p(n, '\0');
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(seed + i % 23);
    want += p;
    ASSERT_TRUE(file->Write(p).ok());
  };
  for (int i = 0; i < 100; ++i) piece(1000 + static_cast<size_t>(i), 'a');
  piece((1 << 20) - 5000, 'A');
  piece(3 << 20, '0');
  piece(1 << 20, 'k');
  piece(17, 'z');
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(slurp("big.bin"), want);
}

TEST_F(FsTest, AtomicFileOnlyOneCommit) {
  auto file = AtomicFile::Create("f");
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->Write("1").ok());
  ASSERT_TRUE(file->Commit().ok());
  Status again = file->Commit();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "write f: file already closed");
  Status write = file->Write("2");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message, "write f: file already closed");
  EXPECT_EQ(slurp("f"), "1");
}

TEST_F(FsTest, AtomicFileMoves) {
  auto created = AtomicFile::Create("moved.json");
  ASSERT_TRUE(created.ok());
  AtomicFile file = std::move(created).value();
  ASSERT_TRUE(file.Write("moved").ok());
  ASSERT_TRUE(file.Commit().ok());
  EXPECT_EQ(slurp("moved.json"), "moved");
  EXPECT_EQ(entries("."), std::vector<std::string>{"moved.json"});
}

TEST_F(FsTest, AtomicFileInjectedCommitFailure) {
  fs::create_directory("data");
  put("data/list.json", "old content");
  {
    auto file = AtomicFile::Create("data/list.json");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("new").ok());
    InjectReplaceFailureForTesting(true);
    Status st = file->Commit();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "rename data/list.json: Input/output error");
    EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
  }
  EXPECT_EQ(slurp("data/list.json"), "old content");
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, AtomicFileRemovesOnlyTemporariesOfGoneWriters) {
  // A process id that named a process a moment ago and names none now.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  ASSERT_EQ(::kill(gone, 0), -1);

  const std::string self = std::to_string(::getpid());
  const std::string live = std::to_string(::getppid());
  const std::string dead = std::to_string(gone);
  fs::create_directory("data");
  put("data/list.json", "old");
  const std::vector<std::string> kept = {
      ".list.json." + live + ".0123abcd.tmp",   // its writer still runs
      ".list.json." + self + ".0123abcd.tmp",   // ours: a writer of this process
      ".list.json.0123abcdef.tmp",              // no writer named
      ".other.json." + dead + ".0123abcd.tmp",  // another file's
      ".list.json." + dead + ".xyz.tmp",        // not a name we make
      ".list.json." + dead + "..tmp",
      "list.json." + dead + ".0123abcd.tmp",
  };
  for (const auto& name : kept) put("data/" + name, "x");
  put("data/.list.json." + dead + ".0123abcd.tmp", "half a catalogue");
  put("data/.list.json." + dead + ".ff.tmp", "");

  auto file = AtomicFile::Create("data/list.json");
  ASSERT_TRUE(file.ok()) << file.error().message;
  auto names = entries("data");
  std::vector<std::string> ours;
  std::copy_if(names.begin(), names.end(), std::back_inserter(ours), [&](const std::string& n) {
    return std::find(kept.begin(), kept.end(), n) == kept.end() && n != "list.json";
  });
  // The new temporary file names its writer.
  ASSERT_EQ(ours.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(ours[0].rfind(".list.json." + self + ".", 0), 0u) << ours[0];
  ASSERT_TRUE(file->Write("[]").ok());
  ASSERT_TRUE(file->Commit().ok());

  std::vector<std::string> want = kept;
  want.emplace_back("list.json");
  std::sort(want.begin(), want.end());
  names = entries("data");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, want);
}

TEST_F(FsTest, AtomicFileCreateInMissingDirectory) {
  auto file = AtomicFile::Create("nodir/list.json");
  ASSERT_FALSE(file.ok());
  const std::string& msg = file.error().message;
  EXPECT_EQ(msg.rfind("open nodir/.list.json.", 0), 0u) << msg;
  const std::string tail = ".tmp: No such file or directory";
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
}

// A write that fails after the open: the file-size limit makes write() fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit lim = m_old;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_old{};
  void (*m_oldHandler)(int) = nullptr;
};

TEST_F(FsTest, AtomicFileWriteFailureKeepsOldFile) {
  fs::create_directory("data");
  put("data/list.json", "old content");
  {
    FileSizeLimit limit(rlim_t{64} * 1024);
    auto file = AtomicFile::Create("data/list.json");
    ASSERT_TRUE(file.ok());
    Status st = file->Write(std::string(2 << 20, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "write data/list.json: File too large");
    Status commit = file->Commit();
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().message, "write data/list.json: file already closed");
  }
  EXPECT_EQ(slurp("data/list.json"), "old content");
  EXPECT_EQ(entries("data"), std::vector<std::string>{"list.json"});
}

TEST_F(FsTest, AtomicFileFailureAtCommitFlush) {
  put("f", "old");
  {
    FileSizeLimit limit(16);
    auto file = AtomicFile::Create("f");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("more than sixteen bytes, held in the buffer").ok());
    Status st = file->Commit();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "write f: File too large");
    EXPECT_EQ(entries("."), std::vector<std::string>{"f"});
  }
  EXPECT_EQ(slurp("f"), "old");
}

TEST_F(FsTest, ReplaceWriteFailureKeepsOldFile) {
  put("f", "old");
  {
    FileSizeLimit limit(16);
    Status st = ReplaceFileAtomic("f", std::string(100, 'x'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "write f: File too large");
  }
  EXPECT_EQ(slurp("f"), "old");
  EXPECT_EQ(entries("."), std::vector<std::string>{"f"});
}

// --- ReadPrivateFile ----------------------------------------------------------------------

TEST_F(FsTest, ReadPrivateFileTellsWhatThePathHoldsWithoutFollowingOrWaiting) {
  put("private", "secret\n");
  ::chmod("private", 0600);
  put("shared", "secret\n");
  ::chmod("shared", 0640);
  put("writable", "secret\n");
  ::chmod("writable", 0602);
  fs::create_symlink("private", "link");
  fs::create_symlink("nowhere", "dangling");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  fs::create_directory("dir");
  struct Case {
    const char* path;
    PrivateFileState state;
  };
  const Case cases[] = {
      {"absent", PrivateFileState::kMissing},  {"private", PrivateFileState::kPrivate},
      {"shared", PrivateFileState::kShared},   {"writable", PrivateFileState::kShared},
      {"link", PrivateFileState::kLink},       {"dangling", PrivateFileState::kLink},
      {"fifo", PrivateFileState::kNotRegular}, {"dir", PrivateFileState::kNotRegular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadPrivateFile(c.path, 64);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->data, c.state == PrivateFileState::kPrivate ? "secret\n" : "");
  }
  // No more than the limit is read.
  auto cut = ReadPrivateFile("private", 3);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->data, "sec");
}

// --- ErrnoText --------------------------------------------------------------------------

TEST(ErrnoTextTest, Texts) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(ENOTDIR), "Not a directory");
  EXPECT_EQ(ErrnoText(EEXIST), "File exists");
}

// --- LinkIfAbsent -------------------------------------------------------------------------

TEST_F(FsTest, LinkIfAbsentNeverReplaces) {
  put("new", "mine");
  auto made = LinkIfAbsent("new", "final");
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_TRUE(*made);
  EXPECT_EQ(slurp("final"), "mine");

  put("other", "theirs");
  auto again = LinkIfAbsent("other", "final");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(slurp("final"), "mine");
  // A dangling link at the name counts as taken too.
  fs::create_symlink("nowhere", "dangling");
  auto dangling = LinkIfAbsent("other", "dangling");
  ASSERT_TRUE(dangling.ok());
  EXPECT_FALSE(*dangling);

  auto missing = LinkIfAbsent("absent", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "link absent x: No such file or directory");
}

}  // namespace
}  // namespace kv::platform
