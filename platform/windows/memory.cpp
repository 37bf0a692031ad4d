#include "platform/memory.hpp"

namespace wendrel::platform {

// The system's heap keeps what is freed in its own lists (the low-fragmentation heap); there is
// nothing to tune.
void keep_freed_memory() {}

}  // namespace wendrel::platform
