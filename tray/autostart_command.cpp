/*
 * Runs enable or remove on the system's autostart store and turns the result into an exit code,
 * printing the failure's message.
 */
#include "tray/autostart_command.hpp"

#include <iostream>

#include "tray/autostart.hpp"

namespace wendrel::tray {

int autostart_command(bool install) {
  const auto autostart = system_autostart();
  const AutostartResult done = install ? autostart->enable() : autostart->remove();
  if (!done) {
    std::cerr << "Wendrel: " << done.error() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace wendrel::tray
