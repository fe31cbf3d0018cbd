#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kv::app {

// Menu entry "配置管理": the configuration sub-menu over config/config.toml. Always succeeds.
Status manageConfig();

// The configuration text with the value of secret_key replaced by a fixed mask, so neither
// its characters nor its length show; every other byte, comments and spacing included, kept.
std::string MaskSecretKey(std::string_view text);

// Prints the configuration file with the value of secret_key masked.
void showCurrentConfig(const std::string& configPath);

// Opens the configuration file in the first editor found on PATH and waits for it.
void editConfigFile(const std::string& configPath);

// Prints the 27-line explanation of the configuration keys.
void showConfigHelp();

// Loads the configuration and tests the COS connection with it, printing the outcome.
void testCosConnection();

// Menu entry "定时管理": switches the daily catalogue build on, off or off and on again while
// the service runs. Only a failed read of the choice is an error.
Status setupScheduledTasks();

// Tells the user that the running service picks the change up by itself.
void notifyDaemonReload();

// Menu entry "自启管理": switches login auto-start on or off. Only a failed read of the
// choice is an error.
Status setupAutoStart();

}  // namespace kv::app
