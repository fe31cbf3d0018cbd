#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::utils {

// Writes files at paths the system built itself, behind a path check and a one-step
// replacement. Holds no state; every instance behaves the same.
class SecurityUtils {
 public:
  // Refuses a path holding any of "..", "~", "$", "`", "<", ">", "|", "&", ";" (the first of
  // those in that order is named: "路径包含危险字符: X"), and an absolute path outside
  // $TMPDIR (or /tmp) and $HOME ("不允许访问绝对路径: CLEANED").
  Status ValidatePath(const std::string& path) const;

  // $TMPDIR (or /tmp) joined with PREFIX-<16 lower-case hex digits from 8 random bytes>,
  // cleaned.
  std::string GenerateSecureTempPath(const std::string& prefix) const;

  // Validates `path`, writes `data` to a fresh temporary file (created with `perm`), syncs
  // it and renames it over `path`; when the temporary directory lies on another file
  // system, the temporary file is made beside `path` instead. Fails with
  // "路径安全验证失败: ...", "写入临时文件失败: ..." or "重命名文件失败: ..."; the temporary
  // file never remains.
  Status SecureWriteFile(const std::string& path, std::string_view data, mode_t perm) const;
};

}  // namespace kv::utils
