// Unix time.
#pragma once

#include <cstdint>

namespace wendrel {

// Seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t unix_now();

}  // namespace wendrel
