// The program's command line: its subcommands, options and help texts, and the parsed result.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendrel {

struct EnrollCommand {
  std::optional<std::string> code;
  bool force = false;
  // With `login`: the portal account's sign-in instead of a code; each missing value is asked.
  bool login = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::optional<std::uint64_t> database;
  std::vector<std::string> allow;  // in the order given
};
struct RunCommand {};
struct StatusCommand {
  bool json = false;
};
struct InstallCommand {
  bool start = false;
};
struct UninstallCommand {};
struct StartCommand {};
struct StopCommand {};
struct ServiceCommand {};
struct UnlinkCommand {
  std::string agent;
};

// One parsed command line: exactly one subcommand with its values.
struct Cli {
  std::variant<EnrollCommand, RunCommand, StatusCommand, InstallCommand, UninstallCommand,
               StartCommand, StopCommand, ServiceCommand, UnlinkCommand>
      command;
};

// What parsing gave: the command to run, or the exit code of a command line that ends here
// (0 after a help or version request printed on `out`; 2 after a refusal printed on `err`).
struct ParsedCommandLine {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses `args` (the program name first) against the program's command line.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

}  // namespace wendrel
