/*
 * Maps arguments to a role: none gives the window, one known word gives its own role, and anything
 * else, even two arguments, gives the command line.
 */
#include "control/role.hpp"

namespace wendrel {

ProgramRole program_role(const std::vector<std::string>& args) {
  if (args.empty()) return ProgramRole::Window;
  if (args.size() > 1) return ProgramRole::CommandLine;
  if (args[0] == "--open") return ProgramRole::WindowOpen;
  if (args[0] == "install-autostart") return ProgramRole::InstallAutostart;
  if (args[0] == "uninstall-autostart") return ProgramRole::UninstallAutostart;
  return ProgramRole::CommandLine;
}

}  // namespace wendrel
