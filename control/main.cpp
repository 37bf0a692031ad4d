// wendrel: the agent's one program. With a subcommand it is the command line (enrol, run,
// status, the service and its installation); the service manager runs it as `wendrel service`.
#include <iostream>
#include <string>
#include <vector>

#include "control/cli.hpp"
#include "control/commands.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
  wendrel::platform::keep_freed_memory();
  std::vector<std::string> args(argv, argv + argc);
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
