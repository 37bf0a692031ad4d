// The window role on Windows: the window program is part of the program itself, since the
// facilities it uses (the shell's notification area, the imaging component, the WebView2 loader
// beside the program) are the system's own or travel with the program.
#include "tray/window_role.hpp"

#include "tray/win32/window_program.hpp"

namespace wendrel::tray {

int run_window_role(bool open_at_start) {
  return win32::run_window_program(open_at_start);
}

}  // namespace wendrel::tray
