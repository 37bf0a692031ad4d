// The program's file name in its installed folder.
#pragma once

#include <string_view>

namespace wendrel::platform {

#ifdef _WIN32
inline constexpr std::string_view kProgramFileName = "Wendrel.exe";
#else
inline constexpr std::string_view kProgramFileName = "wendrel";
#endif

}  // namespace wendrel::platform
