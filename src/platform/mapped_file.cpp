#include "platform/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "platform/os_features.hpp"
#include "platform/paths.hpp"
#include "platform/sendfile.hpp"

namespace kv::platform {

Result<MappedFile> MappedFile::Open(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return FromDescriptor(std::move(fd), path);
}

namespace {

Error readError(const std::string& path, int err) {
  return Error{fmt::format("read {}: {}", path, ErrnoText(err))};
}

// Copies the rest of `in` to `out` through a buffer, up to the end of `in` as it is now.
Status copyThroughBuffer(int in, int out, const std::string& path) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(path, errno);
    }
    if (n == 0) return {};
    KV_TRY(WriteAll(out, std::string_view(buf.data(), static_cast<std::size_t>(n))));
  }
}

// Copies `in` to `out` from their current offsets until the end of `in`.
Status copyFile(int in, int out, const std::string& path) {
#if defined(KV_USE_COPY_FILE_RANGE)
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // Not between these two files (another file system on an older kernel, say): copy
    // through a buffer from where the system stopped.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return readError(path, errno);
  }
#endif
  return copyThroughBuffer(in, out, path);
}

// The guard of mapped files against being shortened by another process. A read of a page
// past the file's new end raises SIGBUS in the reading thread; the handler puts a page of
// zeros where that page was mapped and returns, so the read goes on with zeros. Each guarded
// mapping holds a slot the handler can read without a lock or an allocation.
struct GuardSlot {
  std::atomic<std::uintptr_t> begin{0};  // 0 when free; claimed before `end` is set
  std::atomic<std::uintptr_t> end{0};    // 0 until the slot covers its range
  std::atomic<bool> damaged{false};
};

constexpr int kGuardSlots = 64;
std::array<GuardSlot, kGuardSlots> g_guards;
std::atomic<int> g_guardLimit{kGuardSlots};
std::uintptr_t g_pageSize = 4096;
struct sigaction g_previousBus {};
std::once_flag g_guardInstalled;
bool g_guardActive = false;

void onBusError(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_guards) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= end) continue;
    char* page = static_cast<char*>(info->si_addr) - (at & (g_pageSize - 1));
    if (::mmap(page, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      slot.damaged.store(true, std::memory_order_relaxed);
      return;
    }
    break;
  }
  // Not a guarded mapping: what would have happened without the guard.
  if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
    g_previousBus.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN) {
    g_previousBus.sa_handler(sig);
    return;
  }
  // The default ends the process, at the faulting read again or at once for a sent signal.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  ::raise(SIGBUS);
}

void installGuard() {
  std::call_once(g_guardInstalled, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_pageSize = static_cast<std::uintptr_t>(page);
    struct sigaction act {};
    act.sa_sigaction = onBusError;
    act.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&act.sa_mask);
    g_guardActive = ::sigaction(SIGBUS, &act, &g_previousBus) == 0;
  });
}

// A slot now covering [begin, begin + size), or -1 when none is free.
int claimGuard(const char* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const int limit = g_guardLimit.load(std::memory_order_relaxed);
  for (int i = 0; i < limit; ++i) {
    GuardSlot& slot = g_guards[static_cast<std::size_t>(i)];
    std::uintptr_t free = 0;
    if (!slot.begin.compare_exchange_strong(free, begin, std::memory_order_acq_rel)) continue;
    slot.damaged.store(false, std::memory_order_relaxed);
    slot.end.store(begin + size, std::memory_order_release);
    return i;
  }
  return -1;
}

void releaseGuard(int i) {
  GuardSlot& slot = g_guards[static_cast<std::size_t>(i)];
  slot.end.store(0, std::memory_order_release);
  slot.begin.store(0, std::memory_order_release);
}

}  // namespace

void LimitGuardedMappingsForTesting(int count) {
  g_guardLimit.store(count < 0 || count > kGuardSlots ? kGuardSlots : count);
}

Result<MappedFile> MappedFile::Guarded(const std::string& path) {
  installGuard();
  KV_TRY_ASSIGN(MappedFile mapped, Open(path));
  if (mapped.m_size == 0) return mapped;
  if (g_guardActive) {
    mapped.m_guard = claimGuard(mapped.m_data, mapped.m_size);
    if (mapped.m_guard >= 0) return mapped;
  }
  // Every guard is in use (many versions still being sent): a copy, which nobody else can
  // shorten, on the file's own file system.
  return Copy(path);
}

bool MappedFile::Damaged() const {
  return m_guard >= 0 &&
         g_guards[static_cast<std::size_t>(m_guard)].damaged.load(std::memory_order_relaxed);
}

Result<MappedFile> MappedFile::Copy(const std::string& path) {
  KV_TRY_ASSIGN(UniqueFd in, OpenFile(path, O_RDONLY));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return readError(path, errno);
  if (S_ISDIR(st.st_mode)) return readError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("read {}: not a regular file", path)};
  // Beside the file, not in the temporary directory: that may be a file system in memory,
  // where a copy of a large file would hold memory the system can never take back.
  KV_TRY_ASSIGN(UniqueFd copy, CreateAnonymousFile("", DirName(path)));
  KV_TRY(copyFile(in.get(), copy.get(), path));
  return FromDescriptor(std::move(copy), path);
}

Result<MappedFile> MappedFile::FromDescriptor(UniqueFd fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error{fmt::format("read {}: {}", name, ErrnoText(errno))};
  }
  if (S_ISDIR(st.st_mode)) return Error{fmt::format("read {}: {}", name, ErrnoText(EISDIR))};
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("read {}: not a regular file", name)};
  MappedFile out;
  out.m_size = static_cast<std::size_t>(st.st_size);
  if (out.m_size > 0) {
    void* p = ::mmap(nullptr, out.m_size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return Error{fmt::format("mmap {}: {}", name, ErrnoText(errno))};
    out.m_data = static_cast<const char*>(p);
  }
  out.m_fd = std::move(fd);
  return out;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_fd(std::move(other.m_fd)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)),
      m_guard(std::exchange(other.m_guard, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    m_fd = std::move(other.m_fd);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
    m_guard = std::exchange(other.m_guard, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { reset(); }

void MappedFile::reset() {
  // The slot goes first: once unmapped, the addresses may be given to another mapping.
  if (m_guard >= 0) releaseGuard(std::exchange(m_guard, -1));
  if (m_data != nullptr) ::munmap(const_cast<char*>(m_data), m_size);
  m_data = nullptr;
  m_size = 0;
  m_fd = UniqueFd();
}

}  // namespace kv::platform
