/*
 * Checks that program_role picks the window or an autostart role only for one exact argument list
 * each, and the command-line role for everything else.
 */
#include "control/role.hpp"

#include <gtest/gtest.h>

namespace wendrel {
namespace {

TEST(ProgramRole, ChosenByExactArguments) {
  // Case differences, an extra argument, a trailing 0xFF byte and an empty string all fall to
  // CommandLine.
  const std::pair<std::vector<std::string>, ProgramRole> cases[] = {
      {{}, ProgramRole::Window},
      {{"--open"}, ProgramRole::WindowOpen},
      {{"install-autostart"}, ProgramRole::InstallAutostart},
      {{"uninstall-autostart"}, ProgramRole::UninstallAutostart},
      {{"--OPEN"}, ProgramRole::CommandLine},
      {{"--open", "status"}, ProgramRole::CommandLine},
      {{"install-autostart", "x"}, ProgramRole::CommandLine},
      {{"--open\xFF"}, ProgramRole::CommandLine},
      {{"status"}, ProgramRole::CommandLine},
      {{""}, ProgramRole::CommandLine},
  };
  for (const auto& [args, role] : cases) {
    // The failure message names the first argument, or "(none)" when there are no arguments.
    EXPECT_EQ(program_role(args), role) << (args.empty() ? "(none)" : args[0]);
  }
}

}  // namespace
}  // namespace wendrel
