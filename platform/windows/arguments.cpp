/*
 * Gives the program's arguments as UTF-8, split again from the process's own UTF-16 command line
 * so no character is lost to a code page; argv is used only when that line cannot be split.
 */
#include "platform/arguments.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    out.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace wendrel::platform
