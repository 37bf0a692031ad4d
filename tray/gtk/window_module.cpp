// The window module's one entry, which the program's window role loads and calls. Nothing else
// of the module is visible outside it (window_module.map): its copies of the program's code and
// their state (loggers, settings) are its own, and the program's copies stay unused once it has
// handed over.
#include <exception>
#include <iostream>

#include "tray/gtk/window_program.hpp"

extern "C" __attribute__((visibility("default"))) int wendrel_window_main(int open_at_start) {
  try {
    return wendrel::tray::run_window_program(open_at_start != 0);
  } catch (const std::exception& e) {
    std::cerr << "Wendrel: " << e.what() << '\n';
    return 1;
  }
}
