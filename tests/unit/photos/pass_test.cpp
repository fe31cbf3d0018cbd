#include "photos/pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kv::photos {
namespace {

using std::chrono::milliseconds;

// A bucket in memory: each object's bytes, outcomes to give before the bytes, and what was
// asked of each key. Shared by every fetcher of a pass.
class FakeBucket {
 public:
  struct Asked {
    std::uint64_t offset;
    std::size_t length;
  };

  void put(const std::string& key, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_objects[key] = std::move(bytes);
  }
  // The next fetches of `key` end with these outcomes, in turn, before the bytes are given.
  void script(const std::string& key, std::vector<FetchOutcome> outcomes) {
    std::lock_guard lock(m_mutex);
    m_scripts[key].assign(outcomes.begin(), outcomes.end());
  }
  void delayEachFetch(milliseconds d) { m_delay = d; }

  FetchResult fetch(std::string_view key, std::uint64_t offset, std::size_t length,
                    std::string& out) {
    const int now = ++m_running;
    int seen = m_maxRunning.load();
    while (now > seen && !m_maxRunning.compare_exchange_weak(seen, now)) {
    }
    if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
    FetchResult result;
    {
      std::lock_guard lock(m_mutex);
      const std::string k(key);
      m_asked[k].push_back({offset, length});
      auto& script = m_scripts[k];
      if (!script.empty()) {
        result.outcome = script.front();
        script.pop_front();
        result.error = "scripted failure of " + k;
      } else {
        const std::string& bytes = m_objects[k];
        out = offset < bytes.size() ? bytes.substr(offset, length) : "";
      }
    }
    --m_running;
    return result;
  }

  std::map<std::string, std::vector<Asked>> asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }
  std::size_t requests() {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& [key, asks] : m_asked) n += asks.size();
    return n;
  }
  void forget() {
    std::lock_guard lock(m_mutex);
    m_asked.clear();
  }
  int maxRunning() const { return m_maxRunning; }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_objects;
  std::map<std::string, std::deque<FetchOutcome>> m_scripts;
  std::map<std::string, std::vector<Asked>> m_asked;
  milliseconds m_delay{0};
  std::atomic<int> m_running{0};
  std::atomic<int> m_maxRunning{0};
};

class FakeFetcher final : public RangeFetcher {
 public:
  FakeFetcher(FakeBucket& bucket, std::atomic<int>& made) : m_bucket(bucket) { ++made; }
  FetchResult Fetch(std::string_view key, std::uint64_t offset, std::size_t length,
                    milliseconds timeout, std::string& out) override {
    // One fetcher is one connection: it must stay on the thread that made it.
    EXPECT_EQ(std::this_thread::get_id(), m_thread);
    EXPECT_GT(timeout.count(), 0);
    return m_bucket.fetch(key, offset, length, out);
  }

 private:
  FakeBucket& m_bucket;
  std::thread::id m_thread = std::this_thread::get_id();
};

// The stand-in for the metadata reader. A picture's bytes start with what it says about itself:
// "PIC <width> <height> <taken>" or "PIC <width> <height> -" (no date); "AT <offset>" points
// to such a text further into the file; "SLOW" takes longer than any deadline; anything else
// does not parse.
Result<PictureFacts> fakeReader(ByteSource& source, const ReadLimits& limits) {
  std::string head;
  KV_TRY(source.Read(0, limits.firstRead, head));
  if (head.rfind("AT ", 0) == 0) {
    const std::uint64_t at = std::stoull(head.substr(3));
    KV_TRY(source.Read(at, 64, head));
  }
  if (head.rfind("SLOW", 0) == 0) {
    std::this_thread::sleep_until(limits.deadline + milliseconds(5));
    return Error{"读取超出时限"};
  }
  if (head.rfind("PIC ", 0) != 0) return Error{"不是可识别的图片"};
  std::istringstream in(head.substr(4));
  PictureFacts facts;
  std::string taken;
  in >> facts.width >> facts.height >> taken;
  if (taken != "-") facts.taken = std::stoll(taken);
  facts.make = "Canon";
  facts.model = "EOS R5";
  return facts;
}

std::string picture(std::uint32_t w, std::uint32_t h, std::string taken, std::size_t size = 200) {
  std::string bytes = fmt::format("PIC {} {} {} ", w, h, taken);
  if (bytes.size() < size) bytes.resize(size, 'x');
  return bytes;
}

struct Listed {
  std::string key;
  std::string bytes;
  std::string etag;
};

struct StoredRow {
  std::string etag;
  std::int64_t size;
};

class PassTest : public kv::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto store = PictureStore::Open("pictures.db", PictureStore::Mode::kWrite);
    ASSERT_TRUE(store.ok()) << store.error().message;
    m_store = std::make_unique<PictureStore>(std::move(*store));
    m_options.retryPauses = {milliseconds(1), milliseconds(2), milliseconds(3)};
    m_options.batchInterval = milliseconds(10);
  }

  // A listing of these objects (each also put into the bucket), with ETags from their bytes
  // unless given.
  cos::FileInfoList listing(const std::vector<Listed>& objects) {
    cos::FileInfoList files("http://127.0.0.1/");
    for (const Listed& o : objects) {
      m_bucket.put(o.key, o.bytes);
      const std::string etag =
          o.etag.empty() ? fmt::format("{:032x}", std::hash<std::string>{}(o.bytes)) : o.etag;
      EXPECT_TRUE(files
                      .Add(o.key, static_cast<std::int64_t>(o.bytes.size()),
                           "2024-05-01T12:00:00.000Z", etag)
                      .ok());
    }
    return files;
  }

  Result<PassCounts> pass(const cos::FileInfoList& files, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    auto counts = RunPass(
        *m_store, files,
        [this]() -> std::unique_ptr<RangeFetcher> {
          return std::make_unique<FakeFetcher>(m_bucket, m_fetchersMade);
        },
        fakeReader, m_options);
    std::fflush(stdout);
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return counts;
  }

  std::map<std::string, StoredRow> rows() {
    std::map<std::string, StoredRow> out;
    EXPECT_TRUE(
        m_store
            ->ForEachKey([&](std::string_view key, std::string_view etag, std::int64_t size) {
              out[std::string(key)] = {std::string(etag), size};
              return true;
            })
            .ok());
    return out;
  }

  std::map<std::string, PictureFacts> facts() {
    std::map<std::string, PictureFacts> out;
    EXPECT_TRUE(m_store
                    ->ForEachFacts([&](std::string_view key, const PictureFacts& f) {
                      out[std::string(key)] = f;
                      return true;
                    })
                    .ok());
    return out;
  }

  StoreCounts storeCounts() {
    auto counts = m_store->Counts();
    EXPECT_TRUE(counts.ok());
    return counts.ok() ? *counts : StoreCounts{};
  }

  FakeBucket m_bucket;
  std::atomic<int> m_fetchersMade{0};
  PassOptions m_options;
  std::unique_ptr<PictureStore> m_store;
};

TEST_F(PassTest, FirstPassReadsEachImageOnceAndStoresFactsAndErrors) {
  const cos::FileInfoList files = listing({
      {"photo/2024/a.jpg", picture(4000, 3000, "1714731731", 100000), {}},
      {"photo/2024/b.HEIC", picture(3000, 4000, "-"), {}},
      {"photo/notes.txt", "PIC 1 1 1", {}},       // not an image: never read
      {"photo/clip.mp4", "PIC 1 1 1", {}},        // a video: never read
      {"photo/broken.png", "garbage bytes", {}},  // read, does not parse
      {"photo/empty.webp", "", {}},               // nothing to fetch
  });
  std::string out;
  auto counts = pass(files, &out);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(out, "📷 图片信息: 新读取 2 张，无法解析 2 张\n");
  EXPECT_EQ(counts->pictures, 4u);
  EXPECT_EQ(counts->toRead, 4u);
  EXPECT_EQ(counts->read, 2u);
  EXPECT_EQ(counts->failed, 2u);
  EXPECT_EQ(counts->skipped, 0u);

  // One request per picture, for its first 64 KiB or the whole of a smaller file.
  auto asked = m_bucket.asked();
  ASSERT_EQ(asked.size(), 3u);
  ASSERT_EQ(asked["photo/2024/a.jpg"].size(), 1u);
  EXPECT_EQ(asked["photo/2024/a.jpg"][0].offset, 0u);
  EXPECT_EQ(asked["photo/2024/a.jpg"][0].length, 65536u);
  ASSERT_EQ(asked["photo/2024/b.HEIC"].size(), 1u);
  EXPECT_EQ(asked["photo/2024/b.HEIC"][0].length, 200u);
  EXPECT_EQ(asked["photo/broken.png"].size(), 1u);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored.at("photo/2024/a.jpg").etag, files.ETag(0));
  EXPECT_EQ(stored.at("photo/2024/a.jpg").size, 100000);
  const auto read = facts();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read.at("photo/2024/a.jpg").taken, 1714731731);
  EXPECT_EQ(read.at("photo/2024/a.jpg").width, 4000u);
  EXPECT_EQ(read.at("photo/2024/a.jpg").make, "Canon");
  EXPECT_EQ(read.at("photo/2024/b.HEIC").taken, std::nullopt);  // no date is no error
  EXPECT_EQ(read.at("photo/2024/b.HEIC").height, 4000u);
  const StoreCounts sc = storeCounts();
  EXPECT_EQ(sc.read, 2u);
  EXPECT_EQ(sc.failed, 2u);
  EXPECT_EQ(sc.catalogue, 4u);

  // Nothing changed: no request at all and nothing printed; parse failures are not retried.
  m_bucket.forget();
  auto again = pass(files, &out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(again->toRead, 0u);
  EXPECT_EQ(m_bucket.requests(), 0u);
  EXPECT_EQ(storeCounts().catalogue, 4u);
}

TEST_F(PassTest, ChangedPicturesReadAgainAndLeftOnesRemoved) {
  ASSERT_TRUE(pass(listing({
                       {"p/a.jpg", picture(1, 1, "100"), "00000000000000000000000000000001"},
                       {"p/b.jpg", picture(2, 2, "200"), "00000000000000000000000000000002"},
                       {"p/c.jpg", picture(3, 3, "300"), "00000000000000000000000000000003"},
                       {"p/d.jpg", picture(4, 4, "400"), "00000000000000000000000000000004"},
                       {"p/e.jpg", picture(5, 5, "500"), "multipart-etag-2"},
                   }))
                  .ok());
  m_bucket.forget();
  std::string out;
  auto counts =
      pass(listing({
               // a: same version
               {"p/a.jpg", picture(1, 1, "100"), "00000000000000000000000000000001"},
               // b: another ETag
               {"p/b.jpg", picture(20, 20, "201"), "0000000000000000000000000000000b"},
               // c: same ETag, another size
               {"p/c.jpg", picture(30, 30, "301", 300), "00000000000000000000000000000003"},
               // d: gone from the bucket; e: no longer an image
               {"p/e.txt", picture(5, 5, "500"), "multipart-etag-2"},
               // f: new
               {"p/f.jpg", picture(6, 6, "600"), "00000000000000000000000000000006"},
           }),
           &out);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(out, "📷 图片信息: 新读取 3 张，无法解析 0 张\n");
  EXPECT_EQ(counts->removed, 2u);
  std::set<std::string> asked;
  for (const auto& [key, asks] : m_bucket.asked()) asked.insert(key);
  EXPECT_EQ(asked, (std::set<std::string>{"p/b.jpg", "p/c.jpg", "p/f.jpg"}));
  const auto stored = rows();
  std::set<std::string> keys;
  for (const auto& [key, row] : stored) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"p/a.jpg", "p/b.jpg", "p/c.jpg", "p/f.jpg"}));
  EXPECT_EQ(stored.at("p/b.jpg").etag, "0000000000000000000000000000000b");
  EXPECT_EQ(stored.at("p/c.jpg").size, 300);
  EXPECT_EQ(facts().at("p/b.jpg").taken, 201);
  EXPECT_EQ(storeCounts().catalogue, 4u);
}

// Every way a fetch can end, and what the picture then costs and leaves.
TEST_F(PassTest, FetchFailuresRetriedSkippedOrCounted) {
  using O = FetchOutcome;
  struct Row {
    std::string key;
    std::vector<O> script;
    std::size_t wantFetches;
    bool wantStored;
  };
  const std::vector<Row> table = {
      {"p/fine.jpg", {}, 1, true},
      {"p/busy-twice.jpg", {O::kRetry, O::kRetry}, 3, true},
      {"p/busy-thrice.jpg", {O::kRetry, O::kRetry, O::kRetry}, 4, true},
      {"p/always-busy.jpg", {O::kRetry, O::kRetry, O::kRetry, O::kRetry}, 4, false},
      {"p/denied.jpg", {O::kDenied}, 1, false},
      {"p/denied-too.jpg", {O::kDenied}, 1, false},
      {"p/gone.jpg", {O::kGone}, 1, false},
      {"p/refused.jpg", {O::kFailed}, 1, false},
  };
  std::vector<Listed> objects;
  for (const Row& r : table) {
    objects.push_back({r.key, picture(10, 10, "1000"), {}});
    m_bucket.script(r.key, r.script);
  }
  const cos::FileInfoList files = listing(objects);
  std::string out;
  auto counts = pass(files, &out);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(out,
            "📷 图片信息: 新读取 3 张，无法解析 0 张，跳过 5 张\n"
            "⚠️  读取图片信息时无权访问 2 "
            "张图片，请检查访问密钥的读取权限\n");
  EXPECT_EQ(counts->denied, 2u);
  EXPECT_EQ(counts->gone, 1u);
  EXPECT_FALSE(counts->gaveUp);
  auto asked = m_bucket.asked();
  const auto stored = rows();
  for (const Row& r : table) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(asked[r.key].size(), r.wantFetches);
    EXPECT_EQ(stored.count(r.key), r.wantStored ? 1u : 0u);
  }

  // What could not be fetched is asked for again, and only that.
  m_bucket.forget();
  auto again = pass(files, &out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(out, "📷 图片信息: 新读取 5 张，无法解析 0 张\n");
  std::set<std::string> askedAgain;
  for (const auto& [key, asks] : m_bucket.asked()) askedAgain.insert(key);
  EXPECT_EQ(askedAgain, (std::set<std::string>{"p/always-busy.jpg", "p/denied.jpg",
                                               "p/denied-too.jpg", "p/gone.jpg", "p/refused.jpg"}));
}

// A picture that runs out of time says nothing about itself: it is not stored, whether the
// fetches or the reader used the time up.
TEST_F(PassTest, OutOfTimeIsSkippedNotStored) {
  m_options.pictureDeadline = milliseconds(60);
  m_options.retryPauses = {milliseconds(25), milliseconds(25), milliseconds(25), milliseconds(25),
                           milliseconds(25)};
  m_bucket.script("p/busy.jpg", std::vector<FetchOutcome>(10, FetchOutcome::kRetry));
  const cos::FileInfoList files = listing({
      {"p/busy.jpg", picture(1, 1, "1"), {}},
      {"p/slow.jpg", "SLOW", {}},
      {"p/fine.jpg", picture(1, 1, "1"), {}},
  });
  std::string out;
  auto counts = pass(files, &out);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(out, "📷 图片信息: 新读取 1 张，无法解析 0 张，跳过 2 张\n");
  // The pauses stop where the deadline would pass: 60 ms hold three fetches at most.
  EXPECT_LE(m_bucket.asked()["p/busy.jpg"].size(), 3u);
  EXPECT_EQ(rows().count("p/slow.jpg"), 0u);
  EXPECT_EQ(rows().count("p/busy.jpg"), 0u);
}

// A reader that follows the file's structure further in gets those bytes too, within the
// listed size.
TEST_F(PassTest, FurtherRangesWithinTheListedSize) {
  std::string bytes = "AT 70000 ";
  bytes.resize(70000, 'x');
  bytes += picture(7, 8, "9", 50);
  const cos::FileInfoList files = listing({{"p/deep.jpg", bytes, {}}});
  auto counts = pass(files);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->read, 1u);
  auto asked = m_bucket.asked()["p/deep.jpg"];
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].offset, 0u);
  EXPECT_EQ(asked[0].length, 65536u);
  EXPECT_EQ(asked[1].offset, 70000u);
  EXPECT_EQ(asked[1].length, 50u);  // 64 asked, 50 left in the file
  EXPECT_EQ(facts().at("p/deep.jpg").height, 8u);
}

TEST_F(PassTest, WorkersEachWithTheirOwnFetcher) {
  m_options.workers = 8;
  m_bucket.delayEachFetch(milliseconds(5));
  std::vector<Listed> objects;
  objects.reserve(81);
  for (int i = 0; i < 80; ++i) {
    objects.push_back({fmt::format("p/{:03d}.jpg", i), picture(1, 1, std::to_string(i)), {}});
  }
  auto counts = pass(listing(objects));
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->read, 80u);
  EXPECT_EQ(m_fetchersMade, 8);
  EXPECT_GT(m_bucket.maxRunning(), 1);
  EXPECT_LE(m_bucket.maxRunning(), 8);
  EXPECT_EQ(m_bucket.requests(), 80u);

  // Never more workers than pictures.
  m_fetchersMade = 0;
  objects.push_back({"p/new.jpg", picture(1, 1, "1"), {}});
  ASSERT_TRUE(pass(listing(objects)).ok());
  EXPECT_EQ(m_fetchersMade, 1);
}

// Results are committed batch by batch while the pass goes on, so an interrupted pass keeps
// all but its last batch: another connection sees them before the pass ends.
TEST_F(PassTest, BatchesCommittedWhileThePassGoesOn) {
  m_options.workers = 1;
  m_options.batchRows = 10;
  m_options.batchInterval = std::chrono::hours(1);
  std::vector<Listed> objects;
  objects.reserve(35);
  for (int i = 0; i < 35; ++i) {
    objects.push_back({fmt::format("p/{:03d}.jpg", i), picture(1, 1, std::to_string(i)), {}});
  }
  std::uint64_t seenAtTheLast = 0;
  std::atomic<int> started{0};
  const FactsReader watching = [&](ByteSource& source, const ReadLimits& limits) {
    if (++started == 35) {
      auto reader = PictureStore::Open("pictures.db", PictureStore::Mode::kRead);
      EXPECT_TRUE(reader.ok());
      // The writer commits behind the worker; give it time to catch up with the 34 before.
      for (int wait = 0; reader.ok() && wait < 500 && seenAtTheLast < 30; ++wait) {
        auto counts = reader->Counts();
        if (counts.ok()) seenAtTheLast = counts->read;
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    return fakeReader(source, limits);
  };
  const cos::FileInfoList files = listing(objects);
  ::testing::internal::CaptureStdout();
  auto counts = RunPass(
      *m_store, files,
      [this]() -> std::unique_ptr<RangeFetcher> {
        return std::make_unique<FakeFetcher>(m_bucket, m_fetchersMade);
      },
      watching, m_options);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(seenAtTheLast, 30u);  // three whole batches; the rest waits for the end
  EXPECT_EQ(storeCounts().read, 35u);
}

TEST_F(PassTest, LargePassAnnouncedWithItsCost) {
  struct Row {
    std::size_t pictures;
    std::size_t size;  // of each picture but the last, which holds 1,000 bytes
    std::string want;
  };
  const Row table[] = {
      {1000, 100000, ""},
      // 1,000 x 65,536 + 1,000 bytes: 65.5 MB, 65.47 KB each.
      {1001, 100000,
       "📷 将读取 1001 张图片的文件头以获取拍摄时间和尺寸，约 66 MB（每张约 65 "
       "KB，只需读取一次）\n"},
      // 2,000 x 2,000 + 1,000 bytes: 4.0 MB, 2.0 KB each.
      {2001, 2000,
       "📷 将读取 2001 张图片的文件头以获取拍摄时间和尺寸，约 4 MB（每张约 2 KB，只需读取一次）\n"},
  };
  int round = 0;
  for (const Row& r : table) {
    SCOPED_TRACE(r.pictures);
    std::vector<Listed> objects;
    for (std::size_t i = 0; i < r.pictures; ++i) {
      const std::size_t size = i + 1 == r.pictures ? 1000 : r.size;
      objects.push_back({fmt::format("r{}/{:05d}.jpg", round, i), picture(1, 1, "1", size), {}});
    }
    std::string out;
    auto counts = pass(listing(objects), &out);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(out, r.want + fmt::format("📷 图片信息: 新读取 {} 张，无法解析 0 张\n", r.pictures));
    ++round;
  }
}

// A bucket that gives no picture at all is not asked for every one of them.
TEST_F(PassTest, GivesUpWhenNothingCanBeFetched) {
  m_options.workers = 1;
  m_options.giveUpAfter = 20;
  std::vector<Listed> objects;
  for (int i = 0; i < 60; ++i) {
    const std::string key = fmt::format("p/{:03d}.jpg", i);
    objects.push_back({key, picture(1, 1, "1"), {}});
    m_bucket.script(key, {FetchOutcome::kDenied});
  }
  std::string out;
  auto counts = pass(listing(objects), &out);
  ASSERT_TRUE(counts.ok());
  EXPECT_TRUE(counts->gaveUp);
  EXPECT_EQ(m_bucket.requests(), 20u);
  EXPECT_EQ(out,
            "📷 图片信息: 新读取 0 张，无法解析 0 张，跳过 20 张\n"
            "⚠️  读取图片信息时无权访问 20 "
            "张图片，请检查访问密钥的读取权限\n"
            "⚠️  20 "
            "张图片都未能读取，本次停止读取图片信息，下次生成时继续\n");
}

// Pictures that left the bucket since the listing say nothing against the bucket.
TEST_F(PassTest, GonePicturesDoNotStopThePass) {
  m_options.workers = 1;
  m_options.giveUpAfter = 5;
  std::vector<Listed> objects;
  for (int i = 0; i < 12; ++i) {
    const std::string key = fmt::format("p/{:03d}.jpg", i);
    objects.push_back({key, picture(1, 1, "1"), {}});
    if (i < 10) m_bucket.script(key, {FetchOutcome::kGone});
  }
  std::string out;
  auto counts = pass(listing(objects), &out);
  ASSERT_TRUE(counts.ok());
  EXPECT_FALSE(counts->gaveUp);
  EXPECT_EQ(out, "📷 图片信息: 新读取 2 张，无法解析 0 张，跳过 10 张\n");
}

TEST_F(PassTest, CatalogueWithoutImagesEmptiesTheStore) {
  ASSERT_TRUE(pass(listing({{"p/a.jpg", picture(1, 1, "1"), {}}})).ok());
  m_bucket.forget();
  m_fetchersMade = 0;
  std::string out;
  auto counts = pass(listing({{"p/readme.txt", "text", {}}}), &out);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(counts->removed, 1u);
  EXPECT_EQ(m_fetchersMade, 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(storeCounts().catalogue, 0u);
}

TEST_F(PassTest, RepeatedKeyReadOnce) {
  const cos::FileInfoList files = listing({
      {"p/twice.jpg", picture(1, 1, "1"), {}},
      {"p/other.jpg", picture(1, 1, "1"), {}},
      {"p/twice.jpg", picture(1, 1, "1"), {}},
  });
  auto counts = pass(files);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->pictures, 2u);
  EXPECT_EQ(m_bucket.asked()["p/twice.jpg"].size(), 1u);
}

// Keys are matched in byte order, as the store keeps them: bytes above 0x7F after ASCII.
TEST_F(PassTest, KeysMatchedByteForByte) {
  const cos::FileInfoList files = listing({
      {"p/猫.jpg", picture(1, 1, "1"), {}},
      {"p/Z.jpg", picture(1, 1, "1"), {}},
      {"p/a b.jpg", picture(1, 1, "1"), {}},
      {"p/\x7f.jpg", picture(1, 1, "1"), {}},
      {"p/a.jpg", picture(1, 1, "1"), {}},
      {"p/é.jpg", picture(1, 1, "1"), {}},
  });
  ASSERT_TRUE(pass(files).ok());
  m_bucket.forget();
  auto again = pass(files);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->toRead, 0u);
  EXPECT_EQ(again->removed, 0u);
  EXPECT_EQ(m_bucket.requests(), 0u);
}

// Many rows to remove, among rows to keep: removed a batch at a time, the walk resuming where
// it stopped, nothing kept lost and nothing read again.
TEST_F(PassTest, ManyRemovalsAmongKeptRows) {
  constexpr int kRows = 200000;
  std::vector<StoredPicture> seed;
  cos::FileInfoList files("http://127.0.0.1/");
  for (int i = 0; i < kRows; ++i) {
    StoredPicture row;
    row.key = fmt::format("photo/2024/{:06d}.jpg", i);
    row.etag = fmt::format("{:032x}", i);
    row.size = 1000;
    row.facts.width = 1;
    if (i % 2 == 0) {
      ASSERT_TRUE(files.Add(row.key, 1000, "2024-05-01T12:00:00Z", row.etag).ok());
    }
    seed.push_back(std::move(row));
  }
  ASSERT_TRUE(m_store->Put(seed).ok());
  seed.clear();
  std::string out;
  auto counts = pass(files, &out);
  ASSERT_TRUE(counts.ok()) << counts.error().message;
  EXPECT_EQ(out, "");
  EXPECT_EQ(counts->toRead, 0u);
  EXPECT_EQ(counts->removed, static_cast<std::uint64_t>(kRows / 2));
  EXPECT_EQ(m_bucket.requests(), 0u);
  const StoreCounts sc = storeCounts();
  EXPECT_EQ(sc.read, static_cast<std::uint64_t>(kRows / 2));
  EXPECT_EQ(sc.catalogue, static_cast<std::uint64_t>(kRows / 2));
}

}  // namespace
}  // namespace kv::photos
