#pragma once

namespace kv::app {

// The interactive tool: the main menu of eight entries above the status panel, run until
// the user leaves it. Leaving stops nothing that runs in the background.
void runMenuMode();

}  // namespace kv::app
