#include "security/share_key.hpp"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/random.hpp"

namespace kv::security {
namespace {

constexpr std::size_t kKeyBytes = 24;
// The shortest key taken from the file: 16 random bytes in hexadecimal.
constexpr std::size_t kMinKeyText = std::size_t{2} * 16;
constexpr mode_t kKeyMode = 0600;

// A key file holds the key and perhaps a line feed (an editor's); nothing else counts.
std::string keyText(std::string_view data) {
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r' || data.back() == ' ')) {
    data.remove_suffix(1);
  }
  return std::string(data);
}

// A key goes into links and cookies as it is: long enough and URL-safe, or it is no key.
bool usableKey(std::string_view key) {
  if (key.size() < kMinKeyText) return false;
  for (char c : key) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (!safe) return false;
  }
  return true;
}

// The key written whole to a fresh file beside `path`, mode 0600; gives that file's name.
Result<std::string> writeBeside(const std::string& path, const std::string& key) {
  KV_TRY(platform::MakeDirs(platform::DirName(path)));
  KV_TRY_ASSIGN(std::string suffix, platform::RandomHex(8));
  std::string tmp = path + ".tmp-" + suffix;
  KV_TRY(platform::WriteNewFile(tmp, key + "\n", kKeyMode));
  return tmp;
}

// Writes the key beside `path` and renames it into place, so a reader sees the old key or the
// new one, never a part; a new file is made 0600 whatever mode an old one had.
Status writeKey(const std::string& path, const std::string& key) {
  KV_TRY_ASSIGN(std::string tmp, writeBeside(path, key));
  if (auto ok = platform::RenameFile(tmp, path); !ok) {
    (void)platform::RemoveFile(tmp);
    return ok;
  }
  return {};
}

// Puts a first key at `path` unless another process made one meanwhile (the daemon and the
// share command may both be first): gives the key that is there afterwards, so both hand out
// the same one.
Result<std::string> createKey(const std::string& path) {
  auto key = NewShareKey();
  if (!key) return Wrap(key.error(), "保存分享密钥失败");
  auto tmp = writeBeside(path, *key);
  if (!tmp) return Wrap(tmp.error(), "保存分享密钥失败");
  auto made = platform::LinkIfAbsent(*tmp, path);
  (void)platform::RemoveFile(*tmp);
  if (!made) return Wrap(made.error(), "保存分享密钥失败");
  if (*made) return *key;
  auto data = platform::ReadFile(path);
  if (!data) return Wrap(data.error(), "读取分享密钥失败");
  std::string theirs = keyText(*data);
  if (usableKey(theirs)) return theirs;
  return ResetShareKey(path);
}

}  // namespace

std::string ShareKeyPath() { return platform::JoinPath(platform::UserDataDir(), "share_key"); }

Result<std::string> NewShareKey() { return platform::RandomHex(kKeyBytes); }

Result<std::string> LoadOrCreateShareKey(const std::string& path) {
  auto st = platform::Stat(path);
  if (!st) return Wrap(st.error(), "读取分享密钥失败");
  if (!st->has_value()) return createKey(path);
  auto data = platform::ReadFile(path);
  if (!data) return Wrap(data.error(), "读取分享密钥失败");
  std::string key = keyText(*data);
  // A key too short to guess safely, or one that a link cannot carry as it is, is no key:
  // make a proper one in its place.
  if (!usableKey(key)) return ResetShareKey(path);
  // The key is a password: a file that others on this machine may read (an editor or a copy
  // may have left it so) is made the owner's alone again before the key is used.
  if (((*st)->mode & 077) != 0) {
    if (auto ok = platform::SetMode(path, kKeyMode); !ok) {
      return Wrap(ok.error(), "保存分享密钥失败");
    }
  }
  return key;
}

Result<std::string> ResetShareKey(const std::string& path) {
  auto key = NewShareKey();
  if (!key) return Wrap(key.error(), "保存分享密钥失败");
  if (auto ok = writeKey(path, *key); !ok) return Wrap(ok.error(), "保存分享密钥失败");
  return *key;
}

bool ShareKeyMatches(std::string_view presented, std::string_view real) {
  if (real.empty() || presented.size() != real.size()) return false;
  return CRYPTO_memcmp(presented.data(), real.data(), real.size()) == 0;
}

Result<std::string> ShareKeyStore::Current() {
  KV_TRY_ASSIGN(auto key, CurrentShared());
  return *key;
}

Result<std::shared_ptr<const std::string>> ShareKeyStore::CurrentShared() {
  // Every request from another machine asks. The file's check answers from the system's
  // change reports, without a system call; readers share the lock, so the I/O threads never
  // queue behind each other here.
  auto unchanged = [this](const Result<std::optional<platform::FileStat>>& st) {
    if (!m_key || !m_version || !st || st->has_value() != m_version->has_value()) return false;
    return !st->has_value() || (*st)->SameVersion(**m_version);
  };
  {
    std::shared_lock lock(m_mutex);
    if (unchanged(m_file.Current())) return m_key;
  }
  std::lock_guard lock(m_mutex);
  // The version is taken before the read: a change during the read shows as another one,
  // and the key is read again.
  auto st = m_file.Current();
  if (unchanged(st)) return m_key;
  KV_TRY_ASSIGN(std::string key, LoadOrCreateShareKey(m_path));
  if (st) {
    m_version = *st;
  } else {
    m_version.reset();
  }
  m_key = std::make_shared<const std::string>(std::move(key));
  return m_key;
}

}  // namespace kv::security
