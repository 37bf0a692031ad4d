#include "platform/memory.hpp"

#include <malloc.h>

namespace wendrel::platform {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Free memory at the top of a heap goes back to the system once more than this is free.
  // Setting it also ends glibc's own adjustment of the threshold.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  // Buffers up to this size come from the heaps, not from a mapping of their own each.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace wendrel::platform
