// How the platform layer's classes keep an open file, folder or socket of the system.
#pragma once

#include <cstdint>

namespace wendrel::platform {

#if defined(_WIN32)
// A HANDLE or a SOCKET, as an integer; -1 is INVALID_HANDLE_VALUE and INVALID_SOCKET alike.
using NativeHandle = std::intptr_t;
#else
// A file descriptor.
using NativeHandle = int;
#endif
inline constexpr NativeHandle kNoHandle = -1;

}  // namespace wendrel::platform
