// Which role the program plays, chosen by its arguments.
#pragma once

#include <string>
#include <vector>

namespace wendrel {

enum class ProgramRole {
  Window,              // no argument
  WindowOpen,          // exactly "--open": the window program, showing its window
  InstallAutostart,    // exactly "install-autostart"
  UninstallAutostart,  // exactly "uninstall-autostart"
  CommandLine,         // anything else
};

// `args` are the arguments after the program's name, compared exactly (letter case counts).
ProgramRole program_role(const std::vector<std::string>& args);

}  // namespace wendrel
