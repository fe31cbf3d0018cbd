#pragma once

namespace kv::app {

// Prints what each command does and where the files live; status 0.
int runHelp();
// Prints the program's name and version; status 0.
int runVersion();

}  // namespace kv::app
