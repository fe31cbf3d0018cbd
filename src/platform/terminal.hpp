#pragma once

namespace kv::platform {

// True when the descriptor is a terminal.
bool IsTerminal(int fd);

}  // namespace kv::platform
