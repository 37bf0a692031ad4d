// The window module's one entry, which the program's window role loads and calls. Nothing else
// of the module is visible outside it (window_module.map): its copies of the program's code and
// their state (settings, the log's output) are its own, and the program hands over before it
// uses any of its copies. The one registry of named loggers is the shared spdlog library's; the
// program has made no logger when it hands over, so every logger there is the module's.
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
