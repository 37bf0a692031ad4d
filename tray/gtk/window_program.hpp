// The window program on GTK: one instance per user, the tray icon, the poller and its toasts,
// the window, GTK's main loop.
#pragma once

namespace wendrel::tray {

// Runs the window program; returns the process's exit code (0 also for a second instance that
// handed over to the first).
int run_window_program(bool open_at_start);

}  // namespace wendrel::tray
