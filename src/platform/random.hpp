#pragma once

#include <cstddef>
#include <string>

#include "platform/result.hpp"

namespace kv::platform {

// `bytes` bytes from the system's cryptographically secure source, as 2*bytes lower-case
// hexadecimal digits (high half first). Fails with "random: reason".
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace kv::platform
