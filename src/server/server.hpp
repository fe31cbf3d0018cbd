#pragma once

#include <functional>

#include "config/config.hpp"

namespace kv::server {

// Serves the gallery on cfg.ListenAddr until the process ends. Prints the start-up banner
// first; when listening fails it logs the error through the process log's fatal operation,
// which ends the process with status 1. `onListening` runs once the socket listens.
[[noreturn]] void StartWebServer(const config::Config& cfg,
                                 const std::function<void()>& onListening = {});

}  // namespace kv::server
