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

// Lexical path cleaning: collapses "/", drops "." and resolves ".." (a rooted path never
// climbs above "/"); a trailing "/" goes; "" becomes ".".
std::string CleanPath(std::string_view path);

// The value of environment variable `name`; empty when it is unset.
std::string EnvVar(const char* name);

// The system temporary directory: $TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// The working directory. Fails with "getwd: reason".
Result<std::string> CurrentDir();

// `path` made absolute against the working directory, and cleaned. Fails with CurrentDir's
// error.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace kv::platform
