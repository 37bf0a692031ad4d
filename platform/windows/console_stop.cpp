#include "platform/console_stop.hpp"

#include <windows.h>

#include <csignal>

namespace wendrel::platform {
namespace {

// Runs on a thread of its own that the system starts for each console event. Ctrl-C and
// Ctrl-Break go on to the C library, which raises SIGINT and SIGBREAK. The other events end the
// process as soon as the handler returns, so this one raises SIGBREAK and never returns: the
// process ends when its stop is done (or when the system's time for it is up).
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGBREAK);
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<int> console_stop_signals() {
  static const bool installed = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
  (void)installed;
  return {SIGINT, SIGTERM, SIGBREAK};
}

}  // namespace wendrel::platform
