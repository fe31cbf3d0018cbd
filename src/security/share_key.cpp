#include "security/share_key.hpp"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"

namespace kv::security {
namespace {

constexpr std::size_t kKeyBytes = 24;
// The shortest key taken from the file: 16 random bytes in hexadecimal.
constexpr std::size_t kMinKeyText = std::size_t{2} * 16;
// More than any key and its line end: a larger file is no key, and is not read whole.
constexpr std::size_t kMaxKeyFile = 4096;
constexpr mode_t kKeyMode = 0600;

// A key file holds the key and perhaps a line end (an editor's); nothing else counts.
std::string keyText(std::string_view data) {
  return std::string(platform::TrimSpace(data, platform::SpaceSet::kAscii));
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

// Why a key file cannot be trusted to hold a key only this user knows.
std::string_view untrusted(platform::PrivateFileState state) {
  switch (state) {
    case platform::PrivateFileState::kLink:
      return "是符号链接";
    case platform::PrivateFileState::kNotRegular:
      return "不是普通文件";
    case platform::PrivateFileState::kOtherOwner:
      return "属于其他用户";
    case platform::PrivateFileState::kShared:
      return "其他用户可以读取或修改";
    case platform::PrivateFileState::kMissing:
    case platform::PrivateFileState::kPrivate:
      break;
  }
  return {};
}

// The key a private key file holds, or a fresh one in place of a file that holds none or that
// someone else may know or have placed (it is never used, nor is a link followed to change
// what it points at); `warning` tells why such a file was replaced.
Result<std::string> keyFrom(const std::string& path, const platform::PrivateFile& file,
                            std::string* warning) {
  if (file.state == platform::PrivateFileState::kPrivate) {
    std::string key = keyText(file.data);
    // A key too short to guess safely, or one that a link cannot carry as it is, is no key:
    // make a proper one in its place.
    if (usableKey(key)) return key;
    return ResetShareKey(path);
  }
  auto fresh = ResetShareKey(path);
  if (fresh && warning != nullptr) {
    *warning = fmt::format(
        "⚠️  分享密钥文件 {} {}，已换成只有本用户可读的新密钥，"
        "之前分享的链接需重新获取",
        path, untrusted(file.state));
  }
  return fresh;
}

// Puts a first key at `path` unless another process made one meanwhile (the daemon and the
// share command may both be first): gives the key that is there afterwards, so both hand out
// the same one. The key is written whole to a file beside `path` first, so no reader sees a
// part of it.
Result<std::string> createKey(const std::string& path, std::string* warning) {
  auto key = NewShareKey();
  if (!key) return Wrap(key.error(), "保存分享密钥失败");
  if (auto ok = platform::MakeDirs(platform::DirName(path)); !ok) {
    return Wrap(ok.error(), "保存分享密钥失败");
  }
  auto suffix = platform::RandomHex(8);
  if (!suffix) return Wrap(suffix.error(), "保存分享密钥失败");
  const std::string tmp = path + ".tmp-" + *suffix;
  if (auto ok = platform::WriteNewFile(tmp, *key + "\n", kKeyMode); !ok) {
    return Wrap(ok.error(), "保存分享密钥失败");
  }
  auto made = platform::LinkIfAbsent(tmp, path);
  (void)platform::RemoveFile(tmp);
  if (!made) return Wrap(made.error(), "保存分享密钥失败");
  if (*made) return *key;
  auto theirs = platform::ReadPrivateFile(path, kMaxKeyFile);
  if (!theirs) return Wrap(theirs.error(), "读取分享密钥失败");
  if (theirs->state == platform::PrivateFileState::kMissing) return ResetShareKey(path);
  return keyFrom(path, *theirs, warning);
}

}  // namespace

std::string ShareKeyPath() { return platform::JoinPath(platform::UserDataDir(), "share_key"); }

Result<std::string> NewShareKey() { return platform::RandomHex(kKeyBytes); }

Result<std::string> LoadOrCreateShareKey(const std::string& path, std::string* warning) {
  // Read without following a link or waiting on a FIFO: the file sits in a folder others may
  // have put things in, and the I/O threads read it.
  auto file = platform::ReadPrivateFile(path, kMaxKeyFile);
  if (!file) return Wrap(file.error(), "读取分享密钥失败");
  if (file->state == platform::PrivateFileState::kMissing) return createKey(path, warning);
  return keyFrom(path, *file, warning);
}

std::optional<std::string> ShareKeyForProbe(const std::string& path) {
  auto file = platform::ReadPrivateFile(path, kMaxKeyFile);
  if (!file) return std::nullopt;
  if (file->state == platform::PrivateFileState::kMissing) {
    auto made = createKey(path, nullptr);
    return made ? std::optional<std::string>(std::move(*made)) : std::nullopt;
  }
  if (file->state != platform::PrivateFileState::kPrivate) return std::nullopt;
  std::string key = keyText(file->data);
  if (!usableKey(key)) return std::nullopt;
  return key;
}

Result<std::string> ResetShareKey(const std::string& path) {
  auto key = NewShareKey();
  if (!key) return Wrap(key.error(), "保存分享密钥失败");
  if (auto ok = platform::MakeDirs(platform::DirName(path)); !ok) {
    return Wrap(ok.error(), "保存分享密钥失败");
  }
  // Renamed into place: a reader sees the old key or the new one, never a part; and the new
  // file is 0600 whatever the old one was.
  if (auto ok = platform::ReplaceFileAtomic(path, *key + "\n", kKeyMode,
                                            {.exactMode = true, .tempPath = {}});
      !ok) {
    return Wrap(ok.error(), "保存分享密钥失败");
  }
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
  // The version is taken before the read: a change during the read (or the replacement of a
  // key file that may not be used) shows as another one, and the key is read again.
  auto st = m_file.Current();
  if (unchanged(st)) return m_key;
  std::string warning;
  KV_TRY_ASSIGN(std::string key, LoadOrCreateShareKey(m_path, &warning));
  if (!warning.empty()) platform::Log(warning);
  if (st) {
    m_version = *st;
  } else {
    m_version.reset();
  }
  m_key = std::make_shared<const std::string>(std::move(key));
  return m_key;
}

}  // namespace kv::security
