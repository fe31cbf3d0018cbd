#pragma once

#include <optional>

namespace kv::platform {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

// The width in columns of the terminal on the descriptor; nullopt when it is no terminal or
// does not say.
std::optional<int> TerminalColumns(int fd);

}  // namespace kv::platform
