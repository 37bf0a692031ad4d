// How the console asks a running command to stop.
#pragma once

#include <vector>

namespace wendrel::platform {

// The signals that mean "stop" to a command run from the console, for a signal set to watch:
// SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal went away) on this platform; on Windows
// SIGINT, SIGTERM and SIGBREAK, where the console's window closing, the user's logoff and the
// system's shutdown arrive as SIGBREAK too and the process is given the time to stop in order.
std::vector<int> console_stop_signals();

}  // namespace wendrel::platform
