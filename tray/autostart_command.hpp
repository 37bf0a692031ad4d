// The command line's two switches of the window program's start at sign-in.
#pragma once

namespace wendrel::tray {

// `install-autostart` (true) and `uninstall-autostart` (false): 0, or 1 after printing
// "Wendrel: " and the error on standard error.
int autostart_command(bool install);

}  // namespace wendrel::tray
