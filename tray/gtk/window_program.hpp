// The window program's role: one instance per user, the tray icon, the poller and its toasts,
// the event loop; and the two autostart switches of the command line.
#pragma once

namespace wendrel::tray {

// Runs the window program; returns the process's exit code (0 also for a second instance that
// handed over to the first).
int run_window_program(bool open_at_start);

// `install-autostart` (true) and `uninstall-autostart` (false): 0, or 1 after printing
// "Wendrel: " and the error on standard error.
int autostart_command(bool install);

}  // namespace wendrel::tray
