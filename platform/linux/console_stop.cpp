/*
 * Lists the signals that end a console run: interrupt, terminate and hangup.
 */
#include "platform/console_stop.hpp"

#include <csignal>

namespace wendrel::platform {

std::vector<int> console_stop_signals() {
  return {SIGINT, SIGTERM, SIGHUP};
}

}  // namespace wendrel::platform
