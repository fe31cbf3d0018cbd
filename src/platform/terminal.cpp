#include "platform/terminal.hpp"

#include <unistd.h>

namespace kv::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace kv::platform
