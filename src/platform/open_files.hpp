#pragma once

namespace kv::platform {

// Raises this process's soft limit on open descriptors as far as the system lets it; a
// limit that cannot be raised stays as it was.
void RaiseOpenFileLimit();

}  // namespace kv::platform
