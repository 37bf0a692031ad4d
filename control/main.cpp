// wendrel: the agent's one program. With no argument (or `--open`) it is the user's window
// program with its tray icon; `install-autostart` and `uninstall-autostart` switch that
// program's start at sign-in; anything else is the command line (enrol, run, status, the service
// and its installation); the service manager runs it as `wendrel service`. The window program is
// in a module of its own that only its role loads (tray/window_role.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "control/cli.hpp"
#include "control/commands.hpp"
#include "control/role.hpp"
#include "platform/memory.hpp"
#include "tray/autostart_command.hpp"
#include "tray/window_role.hpp"

int main(int argc, char** argv) {
  wendrel::platform::keep_freed_memory();
  std::vector<std::string> args(argv, argv + argc);
  switch (wendrel::program_role({args.begin() + (args.empty() ? 0 : 1), args.end()})) {
    case wendrel::ProgramRole::Window:
      return wendrel::tray::run_window_role(false);
    case wendrel::ProgramRole::WindowOpen:
      return wendrel::tray::run_window_role(true);
    case wendrel::ProgramRole::InstallAutostart:
      return wendrel::tray::autostart_command(true);
    case wendrel::ProgramRole::UninstallAutostart:
      return wendrel::tray::autostart_command(false);
    case wendrel::ProgramRole::CommandLine:
      break;
  }
  const wendrel::ParsedCommandLine parsed = wendrel::parse_command_line(args, std::cout, std::cerr);
  if (!parsed.cli) return parsed.exit_code;
  auto done = wendrel::run_command(*parsed.cli, std::cout, std::cerr);
  std::cout.flush();
  if (!done) {
    std::cerr << "error: " << done.error().display() << '\n';
    return 1;
  }
  return 0;
}
