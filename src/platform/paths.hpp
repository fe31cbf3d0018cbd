#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::platform {

// The user's home directory: $HOME when set and not empty, otherwise the password
// database's entry for the real user. Fails when neither gives a non-empty directory.
Result<std::string> HomeDir();

// The per-user directory for `home`: home joined with ".kel-varda", or ".kel-varda"
// (relative to the working directory) when `home` is empty.
std::string UserDataDirIn(std::string_view home);

// The per-user directory of this user: UserDataDirIn(HomeDir()), an unavailable home
// counting as empty.
std::string UserDataDir();

// Absolute path of the running executable, links resolved. Fails with the system's reason.
Result<std::string> ExecutablePath();

// The directory part of `path`: everything before its last slash, trailing slashes removed;
// "." when there is no slash, "/" for a file in the root.
std::string DirName(std::string_view path);

// `dir` joined with `name` by one slash; `name` alone when `dir` is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kv::platform
