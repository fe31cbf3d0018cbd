#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "main/daemon.hpp"
#include "main/generate.hpp"
#include "main/menu_mode.hpp"
#include "platform/memory.hpp"

namespace {

// Ends the process without running static destructors: the daemon's server and scheduler
// threads, or the menu's abandoned bucket test, may still run and use them.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc < 2) {
    kv::app::runMenuMode();
    // The status panel may have left a bucket test running on a thread of its own.
    finish(0);
  }
  std::string_view command = argv[1];
  if (command == "daemon") {
    kv::app::runDaemonMode();
    finish(0);
  }
  if (command == "generate-data") {
    kv::platform::KeepFreedMemory();
    kv::app::generateDataOnly();
    return 0;
  }
  if (command == "start-server") finish(kv::app::runStartServer());
  fmt::print("未知命令: {}\n", command);
  fmt::print("可用命令: generate-data, daemon\n");
  return 1;
}
