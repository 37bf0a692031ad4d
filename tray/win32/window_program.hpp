// The window program on Windows: one instance per user, the notification-area icon, the poller
// and its toasts, the window, the thread's message loop.
#pragma once

namespace wendrel::tray::win32 {

// Runs the window program; returns the process's exit code (0 also for a second instance that
// handed over to the first).
int run_window_program(bool open_at_start);

}  // namespace wendrel::tray::win32
