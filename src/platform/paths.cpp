#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kv::platform {

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc != 0) {
      return Error{fmt::format("home directory of user {}: {}", uid, ErrnoText(rc))};
    }
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return Error{fmt::format("home directory of user {}: not known", uid)};
    }
    return std::string(found->pw_dir);
  }
}

std::string UserDataDirIn(std::string_view home) { return JoinPath(home, ".kel-varda"); }

std::string UserDataDir() {
  auto home = HomeDir();
  return UserDataDirIn(home ? std::string_view(*home) : std::string_view());
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string DirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rootedPath = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rootedPath) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rootedPath ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string EnvVar(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string TempDir() {
  std::string dir = EnvVar("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

Result<std::string> CurrentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (1U << 20)) {
      return Error{fmt::format("getwd: {}", ErrnoText(errno))};
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  KV_TRY_ASSIGN(std::string cwd, CurrentDir());
  return CleanPath(JoinPath(cwd, path));
}

Result<std::string> ExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1);
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return Error{"executable path: buffer too small"};
  }
  char resolved[PATH_MAX];
  if (::realpath(raw.data(), resolved) == nullptr) {
    return Error{fmt::format("realpath {}: {}", raw.data(), ErrnoText(errno))};
  }
  return std::string(resolved);
#else
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error{fmt::format("readlink /proc/self/exe: {}", ErrnoText(errno))};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
}

}  // namespace kv::platform
