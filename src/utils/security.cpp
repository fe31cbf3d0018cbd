#include "utils/security.hpp"

#include <array>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace kv::utils {
namespace {

// Sequences a path built from user-influenced parts may never hold: climbing, home
// expansion, and the shell's substitution, redirection and chaining characters.
constexpr std::array<std::string_view, 9> kDangerousPatterns = {"..", "~", "$", "`", "<",
                                                                ">",  "|", "&", ";"};

bool insideBase(const std::string& path, const std::string& base) {
  if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

// The last element of `path`, trailing separators ignored.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// PREFIX-<16 hex digits>. Should the random source fail, the name is still unique (process id,
// counter, clock); the file is created exclusively, so a guessable name cannot be hijacked.
std::string tempName(const std::string& prefix) {
  auto hex = platform::RandomHex(8);
  if (hex) return fmt::format("{}-{}", prefix, *hex);
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}-{:08x}{:04x}{:04x}", prefix,
                     static_cast<unsigned>(platform::CurrentProcessId()), counter++ & 0xFFFFU,
                     static_cast<unsigned>(now) & 0xFFFFU);
}

// The file is made whole at `tmpPath`, then renamed over `path`: readers never see half of it.
Status writeAndRename(const std::string& tmpPath, const std::string& path, std::string_view data,
                      mode_t perm, bool* crossDevice) {
  platform::ReplaceStep failed = platform::ReplaceStep::kNone;
  auto ok = platform::ReplaceFileAtomic(path, data, perm, {.exactMode = true, .tempPath = tmpPath},
                                        &failed);
  if (crossDevice != nullptr) *crossDevice = failed == platform::ReplaceStep::kRenameAcrossDevices;
  if (ok) return {};
  if (failed == platform::ReplaceStep::kWrite) return Wrap(ok.error(), "写入临时文件失败");
  return Wrap(ok.error(), "重命名文件失败");
}

}  // namespace

Status SecurityUtils::ValidatePath(const std::string& path) const {
  for (std::string_view pattern : kDangerousPatterns) {
    if (path.find(pattern) != std::string::npos) {
      return Error{fmt::format("路径包含危险字符: {}", pattern)};
    }
  }
  const std::string cleaned = platform::CleanPath(path);
  if (cleaned.empty() || cleaned.front() != '/') return {};
  if (insideBase(cleaned, platform::CleanPath(platform::TempDir()))) return {};
  if (std::string home = platform::EnvVar("HOME"); !home.empty()) {
    if (insideBase(cleaned, platform::CleanPath(home))) return {};
  }
  return Error{fmt::format("不允许访问绝对路径: {}", cleaned)};
}

std::string SecurityUtils::GenerateSecureTempPath(const std::string& prefix) const {
  return platform::CleanPath(platform::JoinPath(platform::TempDir(), tempName(prefix)));
}

Status SecurityUtils::SecureWriteFile(const std::string& path, std::string_view data,
                                      mode_t perm) const {
  if (auto ok = ValidatePath(path); !ok) return Wrap(ok.error(), "路径安全验证失败");
  const std::string name = baseName(path);
  bool crossDevice = false;
  auto written = writeAndRename(GenerateSecureTempPath(name), path, data, perm, &crossDevice);
  if (written || !crossDevice) return written;
  // The temporary directory is often a memory file system of its own (Linux /tmp), which
  // no rename can leave; a temporary file beside the target always can.
  return writeAndRename(platform::JoinPath(platform::DirName(path), tempName(name)), path, data,
                        perm, nullptr);
}

}  // namespace kv::utils
