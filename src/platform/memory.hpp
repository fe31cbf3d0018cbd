#pragma once

namespace kv::platform {

// Keeps memory the process frees for reuse instead of handing it back to the system at once:
// a catalogue build frees and reallocates page-sized buffers for every listing page, and
// each page the system takes back must be faulted in again.
void KeepFreedMemory();

// Hands the memory the process has freed back to the system now: after a large piece of
// work whose scratch space will not be needed again soon.
void ReleaseFreedMemory();

}  // namespace kv::platform
