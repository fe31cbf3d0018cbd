#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/file_version.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace kv::security {

// The share key's file in the per-user directory: ~/.kel-varda/share_key.
std::string ShareKeyPath();

// A fresh key: 24 bytes from the secure random source as 48 lower-case hexadecimal digits
// (safe in a URL and a cookie as they are).
Result<std::string> NewShareKey();

// Reads the key at `path`, creating it (mode 0600, its directory 0755) when there is none; a
// file whose key is shorter than 32 characters or holds anything but letters, digits, "-" and
// "_" gets a fresh key. The file is opened without following a link or waiting on a FIFO; one
// that is not a regular file of this user, or that others may read or change, is replaced by
// a fresh key (mode 0600) and `warning` (when given) gets a "⚠️  " line saying so. Two
// processes creating the first key at once both get the one that stays. Fails with
// "读取分享密钥失败: reason" or "保存分享密钥失败: reason".
Result<std::string> LoadOrCreateShareKey(const std::string& path, std::string* warning = nullptr);

// The key for one of this machine's own requests that must show it (the status probe of a
// listener on a network address): the private key file's, or a first key made as
// LoadOrCreateShareKey makes it when there is none. nullopt when the file holds no usable key
// or is not to be trusted (it is left for the daemon to replace, with its warning), or the key
// cannot be made.
std::optional<std::string> ShareKeyForProbe(const std::string& path);

// Replaces the key at `path` with a fresh one (mode 0600) and gives it; links and cookies that
// hold the old key stop working. Fails with "保存分享密钥失败: reason".
Result<std::string> ResetShareKey(const std::string& path);

// Compares a presented key with the real one in time that does not depend on where they
// differ; an empty real key matches nothing.
bool ShareKeyMatches(std::string_view presented, std::string_view real);

// The key as the server checks it: read from its file when first needed, and read again
// whenever the file changes (replaced, or edited in place), so a key replaced by another
// process takes effect as soon as the file's check sees the change (`policy`: by default the
// system's change reports, within microseconds; where it gives none, within a second). A key
// file that had to be replaced (see LoadOrCreateShareKey) is reported in the process log.
class ShareKeyStore {
 public:
  explicit ShareKeyStore(std::string path, platform::FileVersionPolicy policy = {})
      : m_path(std::move(path)), m_file(m_path, policy) {}

  // The current key, creating the file when there is none; an error when it can be neither
  // read nor made.
  Result<std::string> Current();
  // The same, shared: every request from another machine asks, and a copy each time would
  // cost an allocation.
  Result<std::shared_ptr<const std::string>> CurrentShared();

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  // While it gives the version the key was read at, the key stands.
  platform::FileVersionCheck m_file;
  // Shared while the file is unchanged, so the visitors' threads never wait on each other;
  // taken whole to read the file again.
  std::shared_mutex m_mutex;
  // The file's look-up the key was read at: missing, or its version.
  std::optional<std::optional<platform::FileStat>> m_version;
  std::shared_ptr<const std::string> m_key;
};

}  // namespace kv::security
