#pragma once

namespace kv::platform {

// Keeps memory the process frees for reuse instead of handing it back to the system at once:
// a catalogue build frees and reallocates page-sized buffers for every listing page, and
// each page the system takes back must be faulted in again.
void KeepFreedMemory();

// Gives every block of 1 MiB or more a mapping of its own, handed back to the system when it
// is freed: a long-running process rebuilds its large tables now and then on worker threads,
// whose heaps would otherwise keep the freed tops of the old ones.
void MapLargeBlocks();

// Hands the memory the process has freed back to the system now: after a large piece of
// work whose scratch space will not be needed again soon.
void ReleaseFreedMemory();

}  // namespace kv::platform
