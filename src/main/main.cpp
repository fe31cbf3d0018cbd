#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "main/daemon.hpp"
#include "main/generate.hpp"
#include "main/menu_mode.hpp"
#include "main/service.hpp"
#include "main/share.hpp"
#include "main/usage.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"

// Every mode ends through ExitProcess: the daemon's server and scheduler threads, or a bucket
// test the menu's status panel gave up waiting for, still run and use static objects that must
// not be destroyed under them.
int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (argc < 2) {
    kv::app::runMenuMode();
    kv::platform::ExitProcess(0);
  }
  std::string_view command = argv[1];
  if (command == "daemon") {
    kv::platform::MapLargeBlocks();
    kv::app::runDaemonMode();
    kv::platform::ExitProcess(0);
  }
  if (command == "generate-data") {
    kv::platform::KeepFreedMemory();
    kv::platform::ExitProcess(kv::app::generateDataOnly());
  }
  if (command == "start-server") kv::platform::ExitProcess(kv::app::runStartServer());
  if (command == "share") {
    kv::platform::ExitProcess(kv::app::runShare(std::vector<std::string>(argv + 2, argv + argc)));
  }
  if (command == "help" || command == "--help" || command == "-h") {
    kv::platform::ExitProcess(kv::app::runHelp());
  }
  if (command == "--version") kv::platform::ExitProcess(kv::app::runVersion());
  fmt::print("未知命令: {}\n", command);
  fmt::print("可用命令: generate-data, daemon\n");
  kv::platform::ExitProcess(1);
}
