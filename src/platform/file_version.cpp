#include "platform/file_version.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/fd.hpp"
#include "platform/file_watch.hpp"

namespace kv::platform {

// The watch and the thread that takes its reports; destroying it ends the thread.
struct FileVersionCheck::Watcher {
  explicit Watcher(const std::string& path) : watch(path) {}
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    stopping.store(true);
    if (wakeWrite.valid()) {
      const char byte = 1;
      while (::write(wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread.joinable()) thread.join();
  }

  FileWatch watch;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  std::atomic<bool> stopping{false};
  // Non-zero while the thread takes a report off the queue and counts it: a question asked
  // meanwhile finds the queue empty but the change not yet counted.
  std::atomic<int> taking{0};
  std::thread thread;
};

FileVersionCheck::FileVersionCheck(std::string path, Policy policy)
    : m_path(std::move(path)), m_policy(policy) {}

FileVersionCheck::~FileVersionCheck() = default;

bool FileVersionCheck::fresh() const {
  if (!m_lookedAt) return false;
  if (m_watching.load()) {
    if (m_policy.maxAge.count() <= 0) {
      // An answer must cover every change completed before the question, also one whose
      // report the thread has not taken yet (it may not have run since): a report still
      // queued, or being taken, asks for a look. One poll, far cheaper than a look-up.
      if (m_watcher->watch.WaitForReport(0) || m_watcher->taking.load() != 0) return false;
    }
    return m_reports.load() == m_seenReports;
  }
  const std::int64_t now = MonotonicMillis();
  return now >= *m_lookedAt && now - *m_lookedAt < m_policy.maxAge.count();
}

Result<std::optional<FileStat>> FileVersionCheck::Current() {
  {
    // The usual case: nothing reported since the last look. Readers share the lock, so the
    // server's threads never wait on each other here.
    std::shared_lock lock(m_mutex);
    if (fresh()) return m_last;
  }
  std::unique_lock lock(m_mutex);
  if (fresh()) return m_last;
  if (m_policy.watch && !m_watching.load(std::memory_order_acquire)) {
    // A folder made later, or back after it was gone: watching is tried again now and then.
    const std::int64_t now = MonotonicMillis();
    if (!m_triedAt || now - *m_triedAt >= kWatchRetry.count() || now < *m_triedAt) {
      m_triedAt = now;
      startWatching();
    }
  }
  if (!m_watching.load(std::memory_order_acquire) && m_policy.maxAge.count() <= 0) {
    // Nothing to keep: the look-up needs no lock.
    lock.unlock();
    return Stat(m_path);
  }
  look();
  return m_last;
}

void FileVersionCheck::look() {
  // The count is taken before the look-up: a change after it is reported again, and asks
  // for another look.
  m_seenReports = m_reports.load(std::memory_order_acquire);
  m_last = Stat(m_path);
  m_lookedAt = MonotonicMillis();
}

void FileVersionCheck::startWatching() {
  m_watcher.reset();  // one that stopped by itself: its thread has ended or ends now
  auto w = std::make_unique<Watcher>(m_path);
  // The first answer says only that the watch is new; the look that follows covers it.
  (void)w->watch.MayHaveChanged();
  if (!w->watch.Watching()) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  w->wakeRead = UniqueFd(fds[0]);
  w->wakeWrite = UniqueFd(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  Watcher* watcher = w.get();
  auto run = [this, watcher] {
    for (;;) {
      const bool report = watcher->watch.WaitForReport(-1, watcher->wakeRead.get());
      if (watcher->stopping.load()) return;
      watcher->taking.fetch_add(1);
      const bool changed = report && watcher->watch.MayHaveChanged();
      if (!report || !watcher->watch.Watching()) {
        // No more reports: questions fall back to looking, and the next look tries again.
        m_watching.store(false);
        m_reports.fetch_add(1);
        watcher->taking.fetch_sub(1);
        return;
      }
      if (changed) m_reports.fetch_add(1);
      watcher->taking.fetch_sub(1);
    }
  };
  try {
    m_watching.store(true, std::memory_order_release);
    w->thread = std::thread(run);
  } catch (const std::system_error&) {
    m_watching.store(false, std::memory_order_release);
    return;
  }
  m_watcher = std::move(w);
}

}  // namespace kv::platform
