// The window role on Windows: the window program is part of the program itself, since the
// facilities it uses (the shell's notification area, the imaging component, the WebView2 loader
// beside the program) are the system's own or travel with the program.
#include "tray/window_role.hpp"

#include <windows.h>

#include "tray/win32/window_program.hpp"

namespace wendrel::tray {

namespace {

// The program is a console program so that the command line prints where it was started. Started
// from the shell, the sign-in or a shortcut, the system made a console for this process alone:
// the window program lets go of it, which closes its window. A console shared with the process
// that started this one (a command prompt, a test) stays.
void leave_own_console() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) == 1) FreeConsole();
}

}  // namespace

int run_window_role(bool open_at_start) {
  leave_own_console();
  return win32::run_window_program(open_at_start);
}

}  // namespace wendrel::tray
