#pragma once

#include <chrono>
#include <string>

namespace kv::platform {

// True when a TCP connection to host:port opens within `timeout` (all of the host's
// addresses tried in turn within that time); the connection is closed at once.
bool CanConnect(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace kv::platform
