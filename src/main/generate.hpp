#pragma once

#include <optional>

#include "platform/result.hpp"

namespace kv::app {

// Runs the user-facing catalogue build, printing every step on standard output. Gives
// nullopt when it finished normally (catalogue written, or test mode with a catalogue
// present), otherwise the exit status the command ends with.
std::optional<int> runCatalogueBuild();

// The `generate-data` command: runCatalogueBuild, ending the process where it says so.
void generateDataOnly();

// Menu entry: prints the heading line and runs the build; an error when the build failed.
Status generateData();

// The daemon's build of a missing catalogue: returns errors instead of ending the process
// and logs its start and its result.
Status generateDataIfNeeded();

}  // namespace kv::app
