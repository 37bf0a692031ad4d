// How the process's heap treats memory that is freed.
#pragma once

namespace wendrel::platform {

// Tunnels allocate buffers on one thread and free them on another all the time. The default heap
// hands freed memory at the top of each thread's heap back to the system at once, and faults it
// in again at the next allocation (with the TLB shootdowns that costs every thread); this keeps
// a few MiB of it instead. Call once, early, before the threads start.
void keep_freed_memory();

}  // namespace wendrel::platform
