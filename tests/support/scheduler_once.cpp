// Runs one daily scheduler pass at once, for end-to-end tests: the real scheduler with the
// real executable, without waiting for 03:00.
//   kv-scheduler-once EXECUTABLE
#include <cstdio>

#include "tasks/internal_scheduler.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv-scheduler-once EXECUTABLE\n");
    return 2;
  }
  kv::tasks::InternalScheduler scheduler = kv::tasks::NewInternalScheduler();
  scheduler.SetExecutablePath(argv[1]);
  scheduler.executeScheduledTask();
  return 0;
}
