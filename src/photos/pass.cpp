#include "photos/pass.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cos/client.hpp"
#include "platform/terminal.hpp"

namespace kv::photos {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Keys of rows to remove are gathered up to about this many bytes, then removed, so a catalogue
// that lost most of its pictures costs no second copy of their keys.
constexpr std::size_t kRemoveBatchBytes = std::size_t{4} << 20;
// Results waiting for the writer, at most; a worker that finds the queue full waits.
constexpr std::size_t kQueueLimit = 4096;
// Passes larger than this are announced with their cost before they start.
constexpr std::uint64_t kAnnounceAbove = 1000;
constexpr milliseconds kProgressEvery{100};

bool isImage(const std::string& type) { return type.rfind("image", 0) == 0; }

// A picture's bytes through the worker's fetcher: ranges kept within the listed size, a
// retryable failure asked again after a pause, everything within the picture's deadline. The
// failure that ended the reading is kept, so the pass can tell a picture that could not be
// fetched (asked for again next time) from one that could not be parsed.
class FetchedPicture final : public ByteSource {
 public:
  FetchedPicture(RangeFetcher& fetcher, std::string_view key, std::int64_t size,
                 const PassOptions& options, Clock::time_point deadline)
      : m_fetcher(fetcher),
        m_key(key),
        m_size(size > 0 ? static_cast<std::uint64_t>(size) : 0),
        m_options(options),
        m_deadline(deadline) {}

  std::uint64_t Size() const override { return m_size; }

  Status Read(std::uint64_t offset, std::size_t length, std::string& out) override {
    out.clear();
    if (offset >= m_size || length == 0) return {};
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, m_size - offset));
    for (std::size_t attempt = 0;; ++attempt) {
      const Clock::time_point now = Clock::now();
      if (now >= m_deadline) return fail(FetchOutcome::kRetry, "读取超时");
      const auto left = std::chrono::duration_cast<milliseconds>(m_deadline - now);
      FetchResult got =
          m_fetcher.Fetch(m_key, offset, length, std::min(m_options.requestTimeout, left), out);
      if (got.outcome == FetchOutcome::kOk) return {};
      if (got.outcome == FetchOutcome::kRetry && attempt < m_options.retryPauses.size() &&
          Clock::now() + m_options.retryPauses[attempt] < m_deadline) {
        std::this_thread::sleep_for(m_options.retryPauses[attempt]);
        continue;
      }
      out.clear();
      return fail(got.outcome, std::move(got.error));
    }
  }

  // kOk while every fetch succeeded.
  FetchOutcome failure() const { return m_failure; }

 private:
  Status fail(FetchOutcome outcome, std::string cause) {
    if (m_failure == FetchOutcome::kOk) m_failure = outcome;
    return Error{std::move(cause)};
  }

  RangeFetcher& m_fetcher;
  std::string_view m_key;
  std::uint64_t m_size;
  const PassOptions& m_options;
  Clock::time_point m_deadline;
  FetchOutcome m_failure = FetchOutcome::kOk;
};

// What a worker learnt of one picture.
struct Outcome {
  enum class Kind { kRead, kFailed, kSkipped };
  std::uint32_t index = 0;  // into the catalogue
  Kind kind = Kind::kSkipped;
  FetchOutcome fetch = FetchOutcome::kOk;  // why a skipped picture was skipped
  PictureFacts facts;
  std::string error;
};

// The workers' results on their way to the writer.
class Results {
 public:
  explicit Results(std::size_t workers) : m_workers(workers) {}

  // Waits while the queue is full; drops the result once the writer has stopped.
  void push(Outcome outcome) {
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return m_items.size() < kQueueLimit || m_closed; });
    if (m_closed) return;
    m_items.push_back(std::move(outcome));
    m_ready.notify_one();
  }

  void workerDone() {
    std::lock_guard lock(m_mutex);
    --m_workers;
    m_ready.notify_one();
  }

  // Moves every waiting result into `out`, waiting at most `wait` for one. False once no
  // result is waiting and every worker is done.
  bool take(std::deque<Outcome>& out, Clock::duration wait) {
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, wait, [&] { return !m_items.empty() || m_workers == 0; });
    if (m_items.empty()) return m_workers != 0;
    out.swap(m_items);
    m_room.notify_all();
    return true;
  }

  // The writer takes no more: waiting and later pushes return at once.
  void close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_room.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::condition_variable m_room;
  std::deque<Outcome> m_items;
  std::size_t m_workers;
  bool m_closed = false;
};

// The progress line, in place on standard error.
class Progress {
 public:
  Progress(bool active, std::uint64_t total) : m_active(active), m_total(total) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { clear(); }

  void show(std::uint64_t done) {
    if (!m_active) return;
    const Clock::time_point now = Clock::now();
    if (m_shown && now - m_last < kProgressEvery) return;
    m_last = now;
    std::fflush(stdout);
    fmt::print(stderr, "\r\033[K📷 正在读取图片信息: {} / {} 张", done, m_total);
    std::fflush(stderr);
    m_shown = true;
  }

  void clear() {
    if (!m_shown) return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
    m_shown = false;
  }

 private:
  bool m_active;
  std::uint64_t m_total;
  bool m_shown = false;
  Clock::time_point m_last;
};

// The catalogue's distinct image records, ordered by key bytes as the store orders its rows.
std::vector<std::uint32_t> imagesByKey(const cos::FileInfoList& files) {
  std::vector<std::uint32_t> order;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (isImage(files.Type(i))) order.push_back(static_cast<std::uint32_t>(i));
  }
  // string_view compares bytes as unsigned, as SQLite's binary collation does.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return files.Key(a) < files.Key(b); });
  order.erase(
      std::unique(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return files.Key(a) == files.Key(b); }),
      order.end());
  return order;
}

// Walks the store beside the ordered images: images the store lacks, or holds for another
// ETag or size, go to `toRead`; rows of keys that are no longer images are removed, a batch
// at a time. A walk stopped for a batch resumes after the last key it saw.
Status mergeWithStore(PictureStore& store, const cos::FileInfoList& files,
                      const std::vector<std::uint32_t>& images, std::vector<std::uint32_t>& toRead,
                      std::uint64_t& removed) {
  std::size_t next = 0;
  toRead.reserve(images.size());
  std::vector<std::string> gone;
  std::size_t goneBytes = 0;
  std::string resumeAfter;
  bool resuming = false;
  std::string etag;
  for (;;) {
    bool batchFull = false;
    KV_TRY(
        store.ForEachKey([&](std::string_view key, std::string_view rowETag, std::int64_t rowSize) {
          if (resuming && key <= resumeAfter) return true;
          while (next < images.size() && files.Key(images[next]) < key)
            toRead.push_back(images[next++]);
          if (next < images.size() && files.Key(images[next]) == key) {
            files.ReadETag(images[next], etag);
            if (etag != rowETag || files.Size(images[next]) != rowSize)
              toRead.push_back(images[next]);
            ++next;
            return true;
          }
          gone.emplace_back(key);
          goneBytes += key.size() + sizeof(std::string);
          if (goneBytes < kRemoveBatchBytes) return true;
          resumeAfter.assign(key);
          batchFull = true;
          return false;
        }));
    if (!gone.empty()) {
      KV_TRY(store.Remove(gone));
      removed += gone.size();
      gone.clear();
      goneBytes = 0;
    }
    if (!batchFull) break;
    resuming = true;
  }
  toRead.insert(toRead.end(), images.begin() + static_cast<std::ptrdiff_t>(next), images.end());
  return {};
}

// What the workers of a pass share.
struct Shared {
  const cos::FileInfoList& files;
  const std::vector<std::uint32_t>& toRead;
  const FetcherFactory& fetchers;
  const FactsReader& reader;
  const PassOptions& options;
  Results& results;
  std::atomic<std::size_t> next{0};  // the next picture of toRead to take
  std::atomic<bool> stop{false};
  // Decided by the workers themselves, so a bucket that gives nothing costs at most one
  // picture per worker beyond the limit.
  std::atomic<bool> anyRead{false};
  std::atomic<std::uint64_t> unfetchable{0};
  std::atomic<bool> gaveUp{false};
};

Outcome readOne(Shared& shared, RangeFetcher& fetcher, std::uint32_t index) {
  Outcome outcome;
  outcome.index = index;
  const Clock::time_point deadline = Clock::now() + shared.options.pictureDeadline;
  FetchedPicture picture(fetcher, shared.files.Key(index), shared.files.Size(index), shared.options,
                         deadline);
  ReadLimits limits;
  limits.firstRead = shared.options.firstRead;
  limits.deadline = deadline;
  try {
    Result<PictureFacts> facts = shared.reader(picture, limits);
    if (picture.failure() != FetchOutcome::kOk && !facts) {
      outcome.fetch = picture.failure();
    } else if (facts) {
      outcome.kind = Outcome::Kind::kRead;
      outcome.facts = std::move(*facts);
    } else if (Clock::now() >= deadline) {
      // Running out of time says nothing about the picture: it is asked for again next time.
      outcome.fetch = FetchOutcome::kRetry;
    } else {
      outcome.kind = Outcome::Kind::kFailed;
      outcome.error = facts.error().message;
    }
  } catch (const std::exception&) {
    outcome.kind = Outcome::Kind::kSkipped;
    outcome.fetch = FetchOutcome::kFailed;
  }
  return outcome;
}

void readPictures(Shared& shared) {
  std::unique_ptr<RangeFetcher> fetcher;
  try {
    fetcher = shared.fetchers();
  } catch (const std::exception&) {
    // No fetcher: the other workers read the pictures.
  }
  const std::uint64_t giveUpAfter = shared.options.giveUpAfter;
  while (fetcher && !shared.stop.load()) {
    if (giveUpAfter > 0 && !shared.anyRead.load() && shared.unfetchable.load() >= giveUpAfter) {
      shared.gaveUp = true;
      break;
    }
    const std::size_t n = shared.next.fetch_add(1);
    if (n >= shared.toRead.size()) break;
    Outcome outcome = readOne(shared, *fetcher, shared.toRead[n]);
    if (outcome.kind != Outcome::Kind::kSkipped) {
      shared.anyRead = true;
    } else if (outcome.fetch != FetchOutcome::kGone) {
      ++shared.unfetchable;
    }
    shared.results.push(std::move(outcome));
  }
  shared.results.workerDone();
}

void announce(const cos::FileInfoList& files, const std::vector<std::uint32_t>& toRead,
              std::size_t firstRead) {
  std::uint64_t bytes = 0;
  for (std::uint32_t i : toRead) {
    bytes += static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(files.Size(i), 0, static_cast<std::int64_t>(firstRead)));
  }
  const auto n = static_cast<double>(toRead.size());
  fmt::print(
      "📷 将读取 {} 张图片的文件头以获取拍摄时间和尺寸，约 {} MB（每张约 {} KB，只需读取一次）\n",
      toRead.size(), std::llround(static_cast<double>(bytes) / 1e6),
      std::llround(static_cast<double>(bytes) / n / 1e3));
  std::fflush(stdout);
}

}  // namespace

Result<PassCounts> RunPass(PictureStore& store, const cos::FileInfoList& files,
                           const FetcherFactory& fetchers, const FactsReader& reader,
                           const PassOptions& options) {
  PassCounts counts;
  std::vector<std::uint32_t> toRead;
  {
    const std::vector<std::uint32_t> images = imagesByKey(files);
    counts.pictures = images.size();
    if (auto merged = mergeWithStore(store, files, images, toRead, counts.removed); !merged) {
      return Wrap(merged.error(), "图片信息库出错");
    }
  }
  counts.toRead = toRead.size();
  // Recorded before the reading, so an interrupted pass still tells how much is left.
  if (auto ok = store.SetCatalogueCount(counts.pictures); !ok) {
    return Wrap(ok.error(), "图片信息库出错");
  }

  if (!toRead.empty()) {
    if (toRead.size() > kAnnounceAbove) announce(files, toRead, options.firstRead);
    const std::size_t workers = std::clamp<std::size_t>(options.workers, 1, toRead.size());
    Results results(workers);
    Shared shared{files, toRead, fetchers, reader, options, results};
    std::vector<std::thread> threads;
    threads.reserve(workers);
    std::string noThread;
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        threads.emplace_back(readPictures, std::ref(shared));
      } catch (const std::system_error& e) {
        // Fewer workers read the same pictures, only slower.
        for (std::size_t missing = w; missing < workers; ++missing) results.workerDone();
        noThread = e.what();
        break;
      }
    }
    if (threads.empty()) return Error{fmt::format("无法启动读取图片的线程: {}", noThread)};

    Progress progress(options.showProgress, toRead.size());
    std::vector<StoredPicture> batch;
    batch.reserve(options.batchRows);
    Clock::time_point lastCommit = Clock::now();
    std::uint64_t done = 0;
    Status stored;
    std::deque<Outcome> taken;
    while (stored.ok() && results.take(taken, kProgressEvery)) {
      auto commit = [&] {
        stored = store.Put(batch);
        batch.clear();
        lastCommit = Clock::now();
      };
      for (Outcome& o : taken) {
        ++done;
        if (o.kind == Outcome::Kind::kSkipped) {
          ++counts.skipped;
          if (o.fetch == FetchOutcome::kDenied) ++counts.denied;
          if (o.fetch == FetchOutcome::kGone) ++counts.gone;
          continue;
        }
        (o.kind == Outcome::Kind::kRead ? counts.read : counts.failed) += 1;
        StoredPicture& row = batch.emplace_back();
        row.key.assign(files.Key(o.index));
        files.ReadETag(o.index, row.etag);
        row.size = files.Size(o.index);
        row.facts = std::move(o.facts);
        row.error = std::move(o.error);
        // A batch never grows past its size, however far the writer fell behind: what an
        // interrupted pass loses stays one batch.
        if (batch.size() >= options.batchRows) {
          commit();
          if (!stored.ok()) break;
        }
      }
      taken.clear();
      if (stored.ok() && !batch.empty() && Clock::now() - lastCommit >= options.batchInterval) {
        commit();
      }
      progress.show(done);
    }
    if (!stored.ok()) {
      shared.stop = true;
      results.close();
    }
    for (std::thread& t : threads) t.join();
    counts.gaveUp = shared.gaveUp;
    progress.clear();
    if (stored.ok() && !batch.empty()) stored = store.Put(batch);
    if (!stored.ok()) return Wrap(stored.error(), "图片信息库出错");
  }
  if (counts.toRead > 0) {
    std::string line =
        fmt::format("📷 图片信息: 新读取 {} 张，无法解析 {} 张", counts.read, counts.failed);
    if (counts.skipped > 0) line += fmt::format("，跳过 {} 张", counts.skipped);
    fmt::print("{}\n", line);
  }
  if (counts.denied > 0) {
    fmt::print(
        "⚠️  读取图片信息时无权访问 {} "
        "张图片，请检查访问密钥的读取权限\n",
        counts.denied);
  }
  if (counts.gaveUp) {
    fmt::print(
        "⚠️  {} "
        "张图片都未能读取，本次停止读取图片信息，下次生成时继续\n",
        counts.skipped - counts.gone);
  }
  std::fflush(stdout);
  return counts;
}

namespace {

class BucketFetcher final : public RangeFetcher {
 public:
  explicit BucketFetcher(const config::Config& cfg) : m_client(cos::CreateClient(cfg)) {}

  FetchResult Fetch(std::string_view key, std::uint64_t offset, std::size_t length,
                    milliseconds timeout, std::string& out) override {
    m_client.SetRequestTimeout(timeout);
    auto read = m_client.GetObjectRange(key, offset, length, out);
    if (!read) return {FetchOutcome::kRetry, read.error().message};
    const long status = read->status;
    if (status == 200 || status == 206 || status == 416) return {};
    FetchOutcome outcome = FetchOutcome::kFailed;
    if (status == 403) {
      outcome = FetchOutcome::kDenied;
    } else if (status == 404) {
      outcome = FetchOutcome::kGone;
    } else if (status >= 500 || status == 408 || status == 429) {
      outcome = FetchOutcome::kRetry;
    }
    return {outcome, std::move(read->error)};
  }

 private:
  cos::Client m_client;
};

}  // namespace

FetcherFactory BucketFetchers(const config::Config& cfg) {
  auto shared = std::make_shared<const config::Config>(cfg);
  return [shared]() -> std::unique_ptr<RangeFetcher> {
    return std::make_unique<BucketFetcher>(*shared);
  };
}

void ReadCatalogueMetadata(const config::Config& cfg, const cos::FileInfoList& files) {
  auto store = PictureStore::Open(kStorePath, PictureStore::Mode::kWrite);
  if (!store) {
    fmt::print("⚠️  图片信息库不可用，跳过读取图片信息: {}\n",
               store.error().message);
    std::fflush(stdout);
    return;
  }
  static std::once_flag prepared;
  std::call_once(prepared, InitMetadataReader);
  PassOptions options;
  options.showProgress = platform::IsTerminal(STDERR_FILENO);
  const FactsReader reader = [](ByteSource& source, const ReadLimits& limits) {
    return ReadPictureFacts(source, limits);
  };
  auto counts = RunPass(*store, files, BucketFetchers(cfg), reader, options);
  if (!counts) {
    fmt::print("⚠️  读取图片信息中止: {}\n", counts.error().message);
    std::fflush(stdout);
  }
}

}  // namespace kv::photos
