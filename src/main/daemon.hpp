#pragma once

namespace kv::app {

// The background service: web server and daily scheduler until SIGINT or SIGTERM. Ends the
// process with status 1 when a start check fails; returns after a stop signal.
void runDaemonMode();

// Loads the configuration, builds a missing catalogue and serves; returns when no web server
// is started.
void startWebServer();

// Runs the daily scheduler; returns only when it is not started.
void startScheduler();

}  // namespace kv::app
