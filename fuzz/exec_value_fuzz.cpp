// The program named by an autostart entry's Exec value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/autostart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto program = wendrel::tray::exec_program(text)) {
    // Quoting a program and reading it back gives the same program.
    if (wendrel::tray::exec_program(wendrel::tray::exec_value(*program)) != *program)
      __builtin_trap();
  }
  return 0;
}
