/*
 * Exercises the picture store through its public calls, then checks the result through a second
 * path: a fresh open, a raw SQLite connection, or a killed writer process. Most tests write rows
 * with `Put`, read them back with the two walks and `Counts`, and compare whole vectors, so order
 * and content are checked together. The raw connection creates states the store must cope with,
 * such as held locks, foreign tables and a refusing trigger. Stores are often opened in an inner
 * scope because their close has to happen before the file's bytes are read or another mode is
 * tried. Error texts are compared in full, including the path, so changing the wording or the path
 * breaks many tests at once.
 */
#include "photos/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::photos {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A relative path, and its exact spelling also appears in the expected error messages below.
constexpr const char* kPath = "data/pictures.db";

// A second connection of the test's own, for what the store never does itself: holding a
// transaction open, writing foreign layouts, adding a trigger that refuses a row.
class RawDb {
 public:
  // A failed open is recorded as a test failure rather than thrown, so the test body carries on.
  // No busy timeout is set, so a statement that meets someone else's lock fails at once instead of
  // waiting.
  explicit RawDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(m_db);
    }
  }
  // The destructor closes the handle, so a copy would close the same one twice.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  ~RawDb() { sqlite3_close(m_db); }

  // The text may hold several statements separated by semicolons. They run in order up to the
  // first error, which fails the test with the SQL shown.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    }
    // The message was allocated by SQLite and must go back to its allocator; freeing null does
    // nothing.
    sqlite3_free(err);
  }
  // Gives the first column of the first row as text. A statement that fails to prepare, a result
  // without rows and a NULL all come back as an empty string.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
      // Copied before the statement is finalized, because the column's memory belongs to the
      // statement.
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
};

struct KeyRow {
  std::string key;
  std::string etag;
  std::int64_t size;
  // Lets whole vectors of rows be compared in one expectation.
  bool operator==(const KeyRow&) const = default;
};

// Collects a full key walk in the order the store gives it. The views are copied into strings so
// the rows outlive the visit, and returning true asks for the next row.
std::vector<KeyRow> keysOf(PictureStore& store) {
  std::vector<KeyRow> out;
  auto ok = store.ForEachKey([&](std::string_view k, std::string_view e, std::int64_t size) {
    out.push_back({std::string(k), std::string(e), size});
    return true;
  });
  EXPECT_TRUE(ok) << ok.error().message;
  return out;
}

// Like `keysOf`, but for the facts walk, which leaves out rows stored with an error. A result
// shorter than that of `keysOf` is therefore normal.
std::vector<std::pair<std::string, PictureFacts>> factsOf(PictureStore& store) {
  std::vector<std::pair<std::string, PictureFacts>> out;
  auto ok = store.ForEachFacts([&](std::string_view k, const PictureFacts& f) {
    out.emplace_back(std::string(k), f);
    return true;
  });
  EXPECT_TRUE(ok) << ok.error().message;
  return out;
}

// A row with a valid default for everything the caller leaves out. The ETag is 32 lower-case hex
// digits, and a non-empty error makes the row count as failed.
StoredPicture picture(std::string key, PictureFacts facts = {}, std::string error = {}) {
  StoredPicture p;
  p.key = std::move(key);
  p.etag = "0123456789abcdef0123456789abcdef";
  p.size = 1000;
  p.facts = std::move(facts);
  p.error = std::move(error);
  return p;
}

PictureFacts camera(std::string make, std::string model) {
  PictureFacts f;
  f.make = std::move(make);
  f.model = std::move(model);
  return f;
}

class StoreTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Opening a store does not create its directory; the "no data directory" case below expects an
    // error without it.
    std::filesystem::create_directories("data");
  }

  static PictureStore open(PictureStore::Mode mode = PictureStore::Mode::kWrite,
                           std::chrono::milliseconds busy = 5s) {
    auto store = PictureStore::Open(kPath, mode, busy);
    if (!store) {
      ADD_FAILURE() << store.error().message;
      // There is no store to return after a failed open, so the whole test program stops here
      // instead of going on with an invalid one.
      std::abort();
    }
    return std::move(*store);
  }
};

TEST_F(StoreTest, KeepsEveryFieldAndEveryEtagFormAcrossReopening) {
  PictureFacts full;
  full.taken = 1714731731;
  // A negative offset that is not a whole number of hours: -(3 x 60 + 30).
  full.offsetMinutes = -210;
  full.width = 4000;
  full.height = 3000;
  full.make = "Canon";
  full.model = "Canon EOS R5";
  full.latitude = -33.8688197;
  full.longitude = 151.2092955;
  PictureFacts before1970;  // and an offset of zero, which is not an unset one
  // 365 days before the epoch, so the stored time has to be signed.
  before1970.taken = -86400 * 365;
  before1970.offsetMinutes = 0;
  before1970.width = 1;
  before1970.height = 65535;
  before1970.model = "X100V";  // a model without its make
  // The `s` suffix keeps the bytes after the NUL; a plain character pointer would end the text
  // there. The leading bytes are not valid UTF-8, so the make has to survive as raw bytes.
  PictureFacts oddBytes = camera("\xff\xfe NUL\0inside"s, "");
  oddBytes.latitude = 0.0;  // a zero is a position, not an unset one
  PictureFacts nothing;     // a PNG without metadata

  std::vector<StoredPicture> rows = {
      picture("full.jpg", full),
      picture("old.jpg", before1970),
      picture("odd.jpg", oddBytes),
      picture("plain.png", nothing),
      picture("broken.jpg", full, "不是图片"),
  };
  // The ETags cover each stored form. Upper-case hex has to stay text, because turning 16 bytes
  // back into hex yields one case only and the listed spelling would be lost.
  rows[1].etag = "0123456789ABCDEF0123456789ABCDEF";     // upper case stays as listed
  rows[2].etag = "d41d8cd98f00b204e9800998ecf8427e-12";  // a multipart upload's
  rows[3].etag = "";
  rows[4].etag = "0123456789abcdef0123456789abcdeg";  // 32 characters, not hex
  // 5 x 2^40 bytes, far beyond what 32 bits hold.
  rows[0].size = std::int64_t{5} << 40;
  rows[3].size = 0;

  {
    PictureStore store = open();
    ASSERT_TRUE(store.Put(rows));
  }
  // The MD5 form is kept as its bytes, any other as its text.
  {
    RawDb raw(kPath);
    // The query has no ORDER BY and relies on rows coming back in key order: broken, full, odd,
    // old, plain. Only full.jpg has 32 lower-case hex digits, so it alone is a 16-byte blob; the
    // others keep their text lengths of 32, 35, 32 and 0.
    EXPECT_EQ(raw.Text("SELECT group_concat(typeof(etag) || length(etag), ' ') FROM pictures"),
              "text32 blob16 text35 text32 text0");
  }
  // Both modes have to read the same rows from a file that was closed in between.
  for (auto mode : {PictureStore::Mode::kWrite, PictureStore::Mode::kRead}) {
    PictureStore store = open(mode);
    std::vector<KeyRow> wantKeys;
    std::vector<std::pair<std::string, PictureFacts>> wantFacts;
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    for (const auto& r : sorted) {
      wantKeys.push_back({r.key, r.etag, r.size});
      // broken.jpg was given complete facts as well as an error. The error decides: the row shows
      // up in the key walk and in `failed`, but not among the facts.
      if (r.error.empty()) wantFacts.emplace_back(r.key, r.facts);
    }
    EXPECT_EQ(keysOf(store), wantKeys);
    EXPECT_EQ(factsOf(store), wantFacts);
    auto counts = store.Counts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->read, 4u);
    EXPECT_EQ(counts->failed, 1u);
  }
}

TEST_F(StoreTest, WalksKeysInByteOrderWhateverTheirBytes) {
  // Keys with a NUL need an explicit length. They also test the order: "a" comes before "a\0",
  // then "a\0b", "a.jpg" and "a/b.jpg", since the second bytes are 0x00, 0x2E and 0x2F.
  std::vector<std::string> keys = {
      "b", "a",         std::string("a\0", 2),    "\xff",    "\x80x", std::string("a\0b", 3),
      "Z", "中文/照片", "\xc3\x28 invalid UTF-8", "a/b.jpg", "a.jpg", "A"};
  std::vector<StoredPicture> rows;
  rows.reserve(keys.size());
  for (const auto& k : keys) rows.push_back(picture(k, camera("Apple", "iPhone 13")));
  PictureStore store = open();
  ASSERT_TRUE(store.Put(rows));

  // Sorting the input gives the expected order for both walks.
  std::sort(keys.begin(), keys.end());  // std::string compares bytes as unsigned, as memcmp
  std::vector<std::string> walked;
  for (const auto& r : keysOf(store)) walked.push_back(r.key);
  EXPECT_EQ(walked, keys);
  walked.clear();
  for (const auto& [k, f] : factsOf(store)) walked.push_back(k);
  EXPECT_EQ(walked, keys);
}

TEST_F(StoreTest, PutReplacesRemoveDeletesAndCountsFollow) {
  PictureStore store = open();
  auto counts = store.Counts();
  ASSERT_TRUE(counts);
  // A new store already answers with zeros, before any row or catalogue count is written.
  EXPECT_EQ(std::tie(counts->read, counts->failed, counts->catalogue), std::make_tuple(0u, 0u, 0u));

  PictureFacts first = camera("Canon", "EOS R5");
  first.width = 10;
  PictureFacts second = camera("NIKON CORPORATION", "NIKON Z 6");
  second.taken = 5;
  ASSERT_TRUE(store.Put({picture("a", first), picture("b", first), picture("c", first)}));
  // The new row has an error and no facts, so the facts stored for "a" earlier must disappear from
  // the facts walk while its key stays.
  ASSERT_TRUE(store.Put({picture("a", {}, "超时")}));  // read before, failed now
  auto newer = picture("b", second);
  newer.etag = "new";
  newer.size = 7;
  ASSERT_TRUE(store.Put({newer}));
  ASSERT_TRUE(store.SetCatalogueCount(123));

  // `picture("").etag` is just the helper's default ETag. Only "b" carries new values, which shows
  // that replacing one row leaves its neighbours alone.
  EXPECT_EQ(keysOf(store),
            (std::vector<KeyRow>{
                {"a", picture("").etag, 1000}, {"b", "new", 7}, {"c", picture("").etag, 1000}}));
  EXPECT_EQ(factsOf(store),
            (std::vector<std::pair<std::string, PictureFacts>>{{"b", second}, {"c", first}}));
  counts = store.Counts();
  ASSERT_TRUE(counts);
  // "b" and "c" are read and "a" is failed. The catalogue count is the number that was set,
  // independent of the three rows.
  EXPECT_EQ(std::tie(counts->read, counts->failed, counts->catalogue),
            std::make_tuple(2u, 1u, 123u));

  // Removing a key that is not stored is no error, and the other keys in the same call are still
  // removed.
  ASSERT_TRUE(store.Remove({"a", "c", "never there"}));
  EXPECT_EQ(keysOf(store), (std::vector<KeyRow>{{"b", "new", 7}}));
  ASSERT_TRUE(store.SetCatalogueCount(9));
  counts = store.Counts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(std::tie(counts->read, counts->failed, counts->catalogue), std::make_tuple(1u, 0u, 9u));
}

TEST_F(StoreTest, AWalkStoppedByItsVisitorLeavesTheNextWalkWhole) {
  PictureStore store = open();
  ASSERT_TRUE(store.Put({picture("a"), picture("b"), picture("c"), picture("d")}));
  int seen = 0;
  // The second visit returns false, since 2 < 2 does not hold, so the walk ends after two of four
  // rows. Stopping early still counts as success.
  ASSERT_TRUE(store.ForEachKey([&](auto, auto, auto) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  seen = 0;
  ASSERT_TRUE(store.ForEachFacts([&](auto, const auto&) { return ++seen < 3; }));
  EXPECT_EQ(seen, 3);
  // Each new walk has to start at the first row, not where the stopped one left off.
  EXPECT_EQ(keysOf(store).size(), 4u);
  EXPECT_EQ(factsOf(store).size(), 4u);
}

TEST_F(StoreTest, CreatesItsFileReadableByAllInWalMode) {
  // A fixed mask makes the expected mode independent of the environment the tests run in; the old
  // mask is put back right after the store is made.
  mode_t old = ::umask(022);
  { PictureStore store = open(); }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(kPath, &st), 0);
  // Masking with 0777 drops the file type bits, which `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  RawDb raw(kPath);
  // WAL mode is recorded in the file itself, so a different connection sees it after the store has
  // closed.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), "1");
}

// A writer killed while it made the store leaves an empty file, or a database with no tables.
TEST_F(StoreTest, AnEmptyFileOrDatabaseBecomesAStore) {
  for (bool emptyDatabase : {false, true}) {
    SCOPED_TRACE(emptyDatabase ? "empty database" : "empty file");
    std::filesystem::remove_all("data");
    kv::testing::spit(kPath, "");
    // The temporary connection closes at the end of this statement, so the store opens the file
    // with nobody else on it.
    if (emptyDatabase) RawDb(kPath).Exec("PRAGMA page_size = 8192; VACUUM");
    {
      PictureStore store = open();
      ASSERT_TRUE(store.Put({picture("a")}));
    }
    // Read mode refuses an empty file, so this open also proves that the write open above turned
    // it into a real store.
    PictureStore store = open(PictureStore::Mode::kRead);
    EXPECT_EQ(keysOf(store).size(), 1u);
  }
}

TEST_F(StoreTest, OpenFailsOnWhatIsNoStoreAndLeavesItAlone) {
  // The store closes before the file is read, which moves the WAL's contents into the main file;
  // the bytes returned are then a complete database that the cases can cut short.
  auto validStore = [] {
    {
      PictureStore store = open();
      EXPECT_TRUE(store.Put({picture("a")}));
    }
    return kv::testing::slurp(kPath);
  };
  // `make` puts the file into the state to be refused and `cause` is the end of the expected
  // message. The version is judged before the tables: a file with version 2 and no tables is
  // reported as too new, while version 1 passes that check and fails on the missing table.
  struct Case {
    const char* name;
    std::function<void()> make;
    PictureStore::Mode mode;
    std::string cause;
  } cases[] = {
      {"missing, for reading", [] {}, PictureStore::Mode::kRead,
       "unable to open database file: No such file or directory"},
      {"no data directory", [] { std::filesystem::remove_all("data"); }, PictureStore::Mode::kWrite,
       "unable to open database file: No such file or directory"},
      {"garbage", [] { kv::testing::spit(kPath, std::string(8192, '\x5a')); },
       PictureStore::Mode::kWrite, "file is not a database"},
      {"garbage, for reading", [] { kv::testing::spit(kPath, "not a database at all"); },
       PictureStore::Mode::kRead, "file is not a database"},
      {"a directory", [] { std::filesystem::create_directories(kPath); },
       PictureStore::Mode::kWrite, "unable to open database file: Is a directory"},
      {"a directory, for reading", [] { std::filesystem::create_directories(kPath); },
       PictureStore::Mode::kRead, "disk I/O error: Is a directory"},
      {"a header cut short", [&] { kv::testing::spit(kPath, validStore().substr(0, 60)); },
       PictureStore::Mode::kWrite, "database disk image is malformed"},
      {"the first page cut short", [&] { kv::testing::spit(kPath, validStore().substr(0, 2000)); },
       PictureStore::Mode::kRead, "database disk image is malformed"},
      {"empty, for reading", [] { kv::testing::spit(kPath, ""); }, PictureStore::Mode::kRead,
       "不是图片信息库"},
      {"another program's database",
       [] { RawDb(kPath).Exec("CREATE TABLE notes (x); INSERT INTO notes VALUES (1)"); },
       PictureStore::Mode::kWrite, "不是图片信息库"},
      {"another program's database, for reading",
       [] { RawDb(kPath).Exec("CREATE TABLE notes (x)"); }, PictureStore::Mode::kRead,
       "不是图片信息库"},
      {"a newer store", [] { RawDb(kPath).Exec("PRAGMA user_version = 2"); },
       PictureStore::Mode::kWrite, "版本 2 高于本程序支持的版本 1"},
      {"a newer store, for reading", [] { RawDb(kPath).Exec("PRAGMA user_version = 7"); },
       PictureStore::Mode::kRead, "版本 7 高于本程序支持的版本 1"},
      {"our version without our tables",
       [] { RawDb(kPath).Exec("CREATE TABLE notes (x); PRAGMA user_version = 1"); },
       PictureStore::Mode::kRead, "no such table: pictures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so no file, WAL or directory from the case before
    // can affect it.
    std::filesystem::remove_all("data");
    std::filesystem::create_directories("data");
    c.make();
    // Taken after `make` and before the open, to show below that a refused open has not rewritten
    // the contents.
    std::string before = kv::testing::slurp(kPath);
    auto store = PictureStore::Open(kPath, c.mode, 200ms);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "打开图片信息库 data/pictures.db 失败: " + c.cause);
    EXPECT_EQ(kv::testing::slurp(kPath), before);
  }
}

TEST_F(StoreTest, OpenFailsOnAFileItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  { PictureStore store = open(); }
  // The store is created first, so the error comes from the permissions and not from a missing
  // file.
  std::filesystem::permissions(kPath, std::filesystem::perms::none);
  auto store = PictureStore::Open(kPath, PictureStore::Mode::kRead, 200ms);
  ASSERT_FALSE(store);
  EXPECT_EQ(
      store.error().message,
      "打开图片信息库 data/pictures.db 失败: unable to open database file: Permission denied");
}

TEST_F(StoreTest, CorruptPagesFailTheWalksWithTheFileNamed) {
  {
    PictureStore store = open();
    std::vector<StoredPicture> rows;
    rows.reserve(5000);
    for (int i = 0; i < 5000; ++i) rows.push_back(picture(fmt::format("{:08}", i)));
    ASSERT_TRUE(store.Put(rows));
  }  // the last connection's close moves everything into the main file
  std::string bytes = kv::testing::slurp(kPath);
  // Makes sure the rows filled many pages beyond the first; with fewer, the damage below might
  // miss what the walks read.
  ASSERT_GT(bytes.size(), 20u * 4096);
  // A fixed seed gives the same damage on every run.
  std::mt19937 rng(1);
  // Starts at byte 4096 to spare the first page. With that page spoiled too, the open itself would
  // fail and the walks would never be reached.
  for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(rng());
  kv::testing::spit(kPath, bytes);

  for (auto mode : {PictureStore::Mode::kRead, PictureStore::Mode::kWrite}) {
    PictureStore store = open(mode);  // the first page, with the layout, is whole
    const std::string malformed = "database disk image is malformed";
    auto keys = store.ForEachKey([](auto, auto, auto) { return true; });
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message, "读取图片信息库 data/pictures.db 失败: " + malformed);
    auto facts = store.ForEachFacts([](auto, const auto&) { return true; });
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().message, "读取图片信息库 data/pictures.db 失败: " + malformed);
    auto counts = store.Counts();
    ASSERT_FALSE(counts);
    EXPECT_EQ(counts.error().message, "读取图片信息库 data/pictures.db 失败: " + malformed);
    if (mode == PictureStore::Mode::kWrite) {
      // The key sorts between 00000001 and 00000002, so the insert has to search through damaged
      // pages. The message then begins with the wording for writes, not the one for reads.
      auto put = store.Put({picture("00000001x")});
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message, "写入图片信息库 data/pictures.db 失败: " + malformed);
    }
  }
}

TEST_F(StoreTest, ReadOnlyStoreRefusesWrites) {
  { PictureStore store = open(); }
  // Opening for reading works; the refusal comes only from each write, as a returned error.
  PictureStore store = open(PictureStore::Mode::kRead);
  const std::string want =
      "写入图片信息库 data/pictures.db 失败: attempt to write a readonly database";
  auto put = store.Put({picture("a")});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message, want);
  auto remove = store.Remove({"a"});
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().message, want);
  auto count = store.SetCatalogueCount(1);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, want);
}

// Everything the writer committed before its transaction began, nothing of that transaction.
TEST_F(StoreTest, ReadersSeeTheLastCommitWhileAWriterIsMidTransaction) {
  // Both readers wait 200 ms at most for a lock: a read that needed the writer's would fail.
  PictureStore store = open(PictureStore::Mode::kWrite, 200ms);
  ASSERT_TRUE(store.Put({picture("committed", camera("Canon", "EOS R5"))}));
  ASSERT_TRUE(store.SetCatalogueCount(1));

  RawDb writer(kPath);
  // A tiny cache makes the open transaction spill its pages into the WAL uncommitted.
  writer.Exec("PRAGMA cache_size = 2; BEGIN IMMEDIATE");
  // Inserts 3,000 rows in one statement. The keys are cast to blobs to match how the store keeps
  // them.
  writer.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
      " INSERT INTO pictures (key, etag, size, width, height)"
      " SELECT CAST(printf('open-%06d', i) AS BLOB), 'e', i, 0, 0 FROM n");
  writer.Exec("INSERT INTO cameras (make, model) VALUES ('Uncommitted', 'Camera')");
  writer.Exec("UPDATE settings SET catalogue = 3001");
  // Proves that uncommitted pages really reached the WAL. Without the spill, the readers below
  // would have nothing to ignore and the test would show little.
  ASSERT_GT(std::filesystem::file_size("data/pictures.db-wal"), 100u * 1024);

  // The first turn uses the store opened before the transaction began; the null entry stands for a
  // connection opened while it is running.
  for (PictureStore* reader : std::initializer_list<PictureStore*>{&store, nullptr}) {
    PictureStore fresh = open(PictureStore::Mode::kRead, 200ms);
    PictureStore& r = reader != nullptr ? *reader : fresh;
    EXPECT_EQ(keysOf(r).size(), 1u);
    auto facts = factsOf(r);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].second.make, "Canon");
    auto counts = r.Counts();
    ASSERT_TRUE(counts);
    // Still 1 and 1: neither the 3,000 pending rows nor the pending catalogue value of 3001 may
    // show.
    EXPECT_EQ(std::tie(counts->read, counts->catalogue), std::make_tuple(1u, 1u));
  }

  writer.Exec("COMMIT");
  PictureStore reader = open(PictureStore::Mode::kRead);
  // The one row committed first plus 3,000. The long-open store has to see them as well, so it
  // must not hold on to an old snapshot between walks.
  EXPECT_EQ(keysOf(reader).size(), 3001u);
  EXPECT_EQ(keysOf(store).size(), 3001u);
}

TEST_F(StoreTest, ALockHeldPastTheWaitFailsTheWriteNamingTheFile) {
  { PictureStore store = open(); }
  RawDb other(kPath);
  // In WAL mode an exclusive transaction keeps out other writers but not readers.
  other.Exec("BEGIN EXCLUSIVE; UPDATE settings SET catalogue = 5");
  PictureStore store = open(PictureStore::Mode::kWrite, 200ms);  // opening needs no lock
  const std::string want = "写入图片信息库 data/pictures.db 失败: database is locked";
  struct Case {
    const char* name;
    std::function<Status()> write;
  } cases[] = {
      {"Put", [&] { return store.Put({picture("a")}); }},
      {"Remove", [&] { return store.Remove({"a"}); }},
      {"SetCatalogueCount", [&] { return store.SetCatalogueCount(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto ok = c.write();
    auto waited = Clock::now() - start;
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, want);
    // The lower bound shows that the write waited for the lock, with 20 ms of slack for timing;
    // the upper one shows that it gave up near the 200 ms asked for.
    EXPECT_GE(waited, 180ms);
    EXPECT_LT(waited, 2s);
  }
  other.Exec("COMMIT");
  // The same store object has to work again once the lock is gone, so a failed write must not
  // leave it inside a transaction.
  EXPECT_TRUE(store.Put({picture("a")}));
}

TEST_F(StoreTest, ALockHeldPastTheWaitFailsOpeningABeforeItIsAStore) {
  // A file still in rollback-journal mode: its writer's exclusive lock keeps even readers out.
  RawDb other(kPath);
  // The table is committed on its own before the exclusive transaction starts, so the file already
  // has contents in rollback-journal mode.
  other.Exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)");
  for (auto mode : {PictureStore::Mode::kWrite, PictureStore::Mode::kRead}) {
    auto start = Clock::now();
    auto store = PictureStore::Open(kPath, mode, 200ms);
    auto waited = Clock::now() - start;
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "打开图片信息库 data/pictures.db 失败: database is locked");
    EXPECT_GE(waited, 180ms);
    EXPECT_LT(waited, 2s);
  }
}

// Camera ids are shared by every writer; one given in a transaction that rolled back must
// not be used again, since the next camera committed may get the same number.
TEST_F(StoreTest, ARolledBackPutLeavesNothingBehindNotEvenItsCameras) {
  PictureStore a = open();
  PictureStore b = open();
  // Each connection adds one camera, so `a` has not itself written the Apple one that it needs
  // later.
  ASSERT_TRUE(a.Put({picture("1", camera("Canon", "EOS R5"))}));
  ASSERT_TRUE(b.Put({picture("2", camera("Apple", "iPhone 13"))}));  // a new camera to `a`
  {
    RawDb raw(kPath);
    // ABORT undoes only the statement that failed and leaves the transaction open, so `Put` has to
    // roll back the rows before it.
    raw.Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON pictures WHEN NEW.key = CAST('refused' AS BLOB)"
        " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  // The refused row comes last, after two good rows, one of them with a camera new to the store.
  auto put = a.Put({picture("3", camera("Sony", "ILCE-7M4")),
                    picture("4", camera("Apple", "iPhone 13")), picture("refused")});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message, "写入图片信息库 data/pictures.db 失败: refused by the test");
  RawDb(kPath).Exec("DROP TRIGGER refuse");

  ASSERT_TRUE(b.Put({picture("5", camera("FUJIFILM", "X100V"))}));  // takes the freed id
  // Say the ids run Canon 1, Apple 2, and the failed `Put` gave Sony 3. After the rollback
  // FUJIFILM takes 3. If `a` still remembered 3 for Sony, row 6 would come back as a FUJIFILM
  // picture.
  ASSERT_TRUE(a.Put(
      {picture("6", camera("Sony", "ILCE-7M4")), picture("7", camera("Apple", "iPhone 13"))}));
  // Rows 3 and 4 are missing because they shared a transaction with the refused row.
  EXPECT_EQ(factsOf(a), (std::vector<std::pair<std::string, PictureFacts>>{
                            {"1", camera("Canon", "EOS R5")},
                            {"2", camera("Apple", "iPhone 13")},
                            {"5", camera("FUJIFILM", "X100V")},
                            {"6", camera("Sony", "ILCE-7M4")},
                            {"7", camera("Apple", "iPhone 13")},
                        }));
}

// The writer of the durability test: numbered batches of whole rows, each batch followed by
// the catalogue count, each reported on `report` once both are committed. Never returns.
[[noreturn]] void writeBatches(int report, int first) {
  auto store = PictureStore::Open(kPath, PictureStore::Mode::kWrite);
  // This runs in a forked child, so it leaves through `_exit`, which skips the exit handlers
  // inherited from the test program. The codes 2, 3 and 4 tell the parent which step failed.
  if (!store) ::_exit(2);
  std::vector<StoredPicture> rows(200);
  for (int batch = first; batch < first + 100000; ++batch) {
    for (int i = 0; i < 200; ++i) {
      StoredPicture& r = rows[static_cast<std::size_t>(i)];
      // The parent reads the batch number back from characters 1 to 6 of the key, so the prefix
      // and the padding must stay in step with it. ETag, size and time repeat the number so that a
      // mixed-up row can be recognised.
      r.key = fmt::format("b{:06}-{:04}", batch, i);
      r.etag = fmt::format("{:032x}", batch);
      r.size = batch;
      r.facts = camera(fmt::format("Make {}", batch % 5), "Model");
      r.facts.taken = batch;
      // Every fourth row fails: 50 of the 200, leaving 150 with facts.
      r.error = i % 4 == 0 ? fmt::format("失败 {}", batch) : "";
    }
    // Two separate commits, so a kill between them leaves the catalogue count one behind the rows.
    if (!store->Put(rows) || !store->SetCatalogueCount(static_cast<std::uint64_t>(batch) + 1)) {
      ::_exit(3);
    }
    // An int is small enough for a pipe write to be atomic, so the parent never finds half a
    // number.
    if (::write(report, &batch, sizeof batch) != sizeof batch) ::_exit(4);
  }
  ::_exit(0);
}

TEST_F(StoreTest, KillingAWriterLosesAtMostItsCurrentTransaction) {
  unsigned seed = std::random_device()();
  // The kill times are random; the seed is printed with any failure so that they can be drawn
  // again.
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  int batches = 0;  // whole batches in the store
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child must never return into the test framework, or two processes would go on running
    // the tests; `writeBatches` sees to that.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writeBatches(fds[1], batches);
    }
    ::close(fds[1]);
    // The first round may die while it creates the store; the others after a commit, at a
    // random point of a later batch, its commit or a checkpoint.
    int last = -1;
    if (round > 0) {
      // Waits up to 10 seconds for the first report but does not read it, so the loop after the
      // kill still finds every number.
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
    }
    // Up to 30 ms, enough to land at different points of a batch.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A writer that stopped by itself had an error, and the kill would then have tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);
    // Ends at end of file, which comes only because the parent closed its own write end and the
    // child is dead. `last` stays -1 if no batch was reported.
    for (int n = 0; ::read(fds[0], &n, sizeof n) == sizeof n;) last = n;
    ::close(fds[0]);

    // Read mode needs an existing store, which is certain only once a batch has been reported or
    // found. Otherwise the kill may have come before the tables existed, and write mode finishes
    // creating them.
    auto store = PictureStore::Open(
        kPath, last >= 0 || batches > 0 ? PictureStore::Mode::kRead : PictureStore::Mode::kWrite);
    ASSERT_TRUE(store) << store.error().message;
    std::map<int, int> rowsOf;
    bool allWhole = true;
    ASSERT_TRUE(store->ForEachKey([&](std::string_view key, std::string_view etag, auto size) {
      int batch = std::stoi(std::string(key.substr(1, 6)));
      allWhole = allWhole && etag == fmt::format("{:032x}", batch) && size == batch;
      ++rowsOf[batch];
      return true;
    }));
    EXPECT_TRUE(allWhole);
    int found = static_cast<int>(rowsOf.size());
    for (const auto& [batch, rows] : rowsOf) {
      // The batch numbers are distinct, so if each is below their count they are exactly 0 to
      // found - 1. Batches 0, 1 and 3 would give a count of 3 and fail on the last.
      EXPECT_LT(batch, found) << "batches must be a prefix";
      EXPECT_EQ(rows, 200) << "batch " << batch;
    }
    // With 4 as the last report, batches 0 to 4 are committed, so at least 5 must be found. A
    // sixth is allowed, because the kill may fall between its commit and its report.
    EXPECT_GE(found, std::max(batches, last + 1)) << "a committed batch is lost";
    EXPECT_LE(found, std::max(batches, last + 1) + 1) << "more than one batch beyond the report";
    std::size_t facts = 0;
    ASSERT_TRUE(store->ForEachFacts([&](auto, const PictureFacts& f) {
      facts += f.make == fmt::format("Make {}", *f.taken % 5) ? 1 : 0;
      return true;
    }));
    // 200 rows a batch less the 50 failed ones, each with the make that belongs to its batch.
    EXPECT_EQ(facts, static_cast<std::size_t>(found) * 150);
    auto counts = store->Counts();
    ASSERT_TRUE(counts) << counts.error().message;
    EXPECT_EQ(counts->read + counts->failed, static_cast<std::uint64_t>(found) * 200);
    // The count is set after the rows, so it equals the number of batches or is one behind.
    EXPECT_GE(counts->catalogue + 1, static_cast<std::uint64_t>(found));
    EXPECT_LE(counts->catalogue, static_cast<std::uint64_t>(found));
    // The next writer continues with the first missing number, which keeps the prefix check valid
    // across rounds.
    batches = found;
  }
  // With hardly any batches stored, the checks in the loop would pass without proving much.
  EXPECT_GT(batches, 9) << "the writers were killed before they wrote";
}

}  // namespace
}  // namespace kv::photos
