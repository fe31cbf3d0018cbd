#include "platform/processors.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace kv::platform {

namespace {

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// A number as the kernel writes it in a cgroup file: a decimal integer, maybe a line break.
std::optional<std::int64_t> parseInteger(std::string_view s) { return ParseInt64(TrimSpace(s)); }

// The kernel writes blanks and a few other bytes of mount paths as "\ooo" octal escapes.
std::string unescapeMountPath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i > 3 && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One control-group file system as this process sees it mounted.
struct CgroupMount {
  bool v2 = false;
  std::vector<std::string> controllers;  // v1 only: those its mount options name
  std::string root;                      // the group shown at the mount point
  std::string point;
};

std::vector<CgroupMount> cgroupMounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : splitOn(mountinfo, '\n')) {
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
    auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    auto head = splitOn(line.substr(0, dash), ' ');
    auto tail = splitOn(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    CgroupMount m;
    if (tail[0] == "cgroup2") {
      m.v2 = true;
    } else if (tail[0] == "cgroup") {
      for (std::string_view opt : splitOn(tail[2], ',')) m.controllers.emplace_back(opt);
    } else {
      continue;
    }
    m.root = unescapeMountPath(head[3]);
    m.point = unescapeMountPath(head[4]);
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// The directory of group `path` below mount `m`, or nullopt when the mount does not show it.
std::optional<std::string> groupDirectory(const CgroupMount& m, std::string_view path) {
  std::string_view root = m.root;
  if (root == "/") root = "";
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return m.point + std::string(rest);
}

// An absolute path of the system as it lies below `root`.
std::string underRoot(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return std::string(root) + std::string(path);
}

// cgroup v2: "QUOTA PERIOD", or "max PERIOD" for none.
std::optional<double> v2Quota(const std::string& dir) {
  auto text = ReadFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  auto fields = splitOn(TrimSpace(*text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = parseInteger(fields[0]);
  auto period = parseInteger(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cgroup v1: a quota of -1 is none.
std::optional<double> v1Quota(const std::string& dir) {
  auto quotaText = ReadFile(dir + "/cpu.cfs_quota_us");
  auto periodText = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quotaText || !periodText) return std::nullopt;
  auto quota = parseInteger(*quotaText);
  auto period = parseInteger(*periodText);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The tightest quota of `dir` and the groups above it, up to the mount point: a group
// inherits every limit set above it.
template <class ReadQuota>
std::optional<double> tightestUpwards(const std::string& root, const CgroupMount& m,
                                      std::string dir, ReadQuota read) {
  std::optional<double> best;
  for (;;) {
    if (auto q = read(underRoot(root, dir)); q && (!best || *q < *best)) best = q;
    if (dir.size() <= m.point.size()) return best;
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash < m.point.size()) return best;
    dir.resize(slash);
  }
}

std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

std::optional<double> CgroupProcessorQuota(const std::string& root) {
  auto groups = ReadFile(underRoot(root, "/proc/self/cgroup"));
  auto mountinfo = ReadFile(underRoot(root, "/proc/self/mountinfo"));
  if (!groups || !mountinfo) return std::nullopt;
  const std::vector<CgroupMount> mounts = cgroupMounts(*mountinfo);
  std::optional<double> best;
  for (std::string_view line : splitOn(*groups, '\n')) {
    // "HIERARCHY:CONTROLLERS:PATH"; the path may itself hold colons.
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view hierarchy = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) {
      for (const CgroupMount& m : mounts) {
        if (!m.v2) continue;
        if (auto dir = groupDirectory(m, path)) {
          best = tighter(best, tightestUpwards(root, m, *dir, v2Quota));
          break;
        }
      }
      continue;
    }
    auto names = splitOn(controllers, ',');
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    for (const CgroupMount& m : mounts) {
      if (m.v2 ||
          std::find(m.controllers.begin(), m.controllers.end(), "cpu") == m.controllers.end()) {
        continue;
      }
      if (auto dir = groupDirectory(m, path)) {
        best = tighter(best, tightestUpwards(root, m, *dir, v1Quota));
        break;
      }
    }
  }
  return best;
}

std::optional<unsigned> AffinityProcessors() {
#if defined(__linux__)
  // The mask may be wider than the fixed cpu_set_t on machines with very many processors.
  for (std::size_t count = CPU_SETSIZE; count <= (std::size_t{1} << 20); count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (n <= 0) return std::nullopt;
      return static_cast<unsigned>(n);
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;
  }
#endif
  return std::nullopt;
}

unsigned CombineProcessorLimits(std::optional<unsigned> affinity, std::optional<double> quota,
                                unsigned machine) {
  unsigned n = affinity.value_or(std::max(machine, 1u));
  if (quota && *quota > 0) {
    const double whole = std::ceil(*quota);
    if (whole < static_cast<double>(n)) n = static_cast<unsigned>(whole);
  }
  return std::max(n, 1u);
}

unsigned UsableProcessors() {
#if defined(__linux__)
  return CombineProcessorLimits(AffinityProcessors(), CgroupProcessorQuota("/"),
                                std::thread::hardware_concurrency());
#else
  // macOS has neither affinity masks nor control groups: the processors the system has
  // active are the ones the process may use.
  return CombineProcessorLimits(std::nullopt, std::nullopt, std::thread::hardware_concurrency());
#endif
}

}  // namespace kv::platform
