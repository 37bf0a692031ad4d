/*
 * Tests the command-line parser through a helper that puts the program's name in front of the
 * arguments and captures what the parser writes to standard output and standard error. A table of
 * argument lists checks three things for each list: whether it yields a command, the exit code
 * when it does not, and which stream gets the text. Further tests check the values each command
 * carries, the wording of refusals, and which subcommands the help lists or hides.
 */
#include "control/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace wendrel {
namespace {

// What one parse produced: the parser's result together with everything it wrote to each stream,
// so a test can check all three at once.
struct Parsed {
  ParsedCommandLine result;
  std::string out;
  std::string err;
};

// Takes the arguments by value, so inserting the program name leaves the caller's list alone and
// the tables hold only the words after the name.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "wendrel");
  std::ostringstream out;
  std::ostringstream err;
  // The streams are read into the struct only after parse_command_line has returned, so they hold
  // all it wrote.
  Parsed parsed{parse_command_line(args, out, err), "", ""};
  parsed.out = out.str();
  parsed.err = err.str();
  return parsed;
}

// A case either yields a command, or ends with no command and an exit code: 2 for a refusal, 0 for
// help or version.
TEST(CommandLineTest, AcceptsAndRefuses) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // 0 with a command, or the exit code without one
    bool command;
  };
  // Notable rows: an option's value may follow as a word or after "="; a repeated option or flag
  // is refused; --code and --login exclude each other; --email needs --login; the --mode value is
  // not checked here; --database takes 0 to 18446744073709551615 (the largest 64-bit unsigned
  // value) and refuses one more, negatives and words; subcommand names are case-sensitive; an
  // option before the subcommand is refused; --version is refused after a subcommand.
  const Case cases[] = {
      {{"enroll", "--code", "ABC-123", "--force"}, 0, true},
      {{"enroll", "--code=ABC"}, 0, true},
      {{"enroll"}, 2, false},
      {{"enroll", "--code"}, 2, false},
      {{"enroll", "--code", "A", "--code", "B"}, 2, false},
      {{"enroll", "--login"}, 0, true},
      {{"enroll", "--login", "--force"}, 0, true},
      {{"enroll", "--code", "A", "--login"}, 2, false},
      {{"enroll", "--email", "a@b"}, 2, false},
      {{"enroll", "--code", "A", "--mode", "self"}, 2, false},
      {{"enroll", "--login", "--mode", "sideways"}, 0, true},  // checked by the enrolment
      {{"enroll", "--login", "--database", "-1"}, 2, false},
      {{"enroll", "--login", "--database", "abc"}, 2, false},
      {{"enroll", "--login", "--database", "18446744073709551615"}, 0, true},
      {{"enroll", "--login", "--database", "18446744073709551616"}, 2, false},
      {{"enroll", "--login", "--email", "a@b", "--email", "c@d"}, 2, false},
      {{"run"}, 0, true},
      {{"run", "extra"}, 2, false},
      {{"status"}, 0, true},
      {{"status", "--json"}, 0, true},
      {{"install", "--start"}, 0, true},
      {{"install", "--json"}, 2, false},
      {{"install", "--start=0"}, 2, false},  // a flag takes no value
      {{"enroll", "--code", "A", "--force=false"}, 2, false},
      {{"status", "--json", "--json"}, 2, false},
      {{"uninstall"}, 0, true},
      {{"start"}, 0, true},
      {{"stop"}, 0, true},
      {{"service"}, 0, true},
      {{"unlink", std::string(64, 'a')}, 0, true},
      {{"unlink", "not-checked-here"}, 0, true},
      {{"unlink"}, 2, false},
      {{"unlink", "a", "b"}, 2, false},
      {{"Run"}, 2, false},
      {{"--open", "run"}, 2, false},
      {{}, 2, false},
      {{"status", "--version"}, 2, false},  // the version belongs to the program only
      {{"--version"}, 0, false},
      {{"-V"}, 0, false},
      {{"--help"}, 0, false},
      {{"status", "--help"}, 0, false},
      {{"help"}, 0, false},
      {{"help", "enroll"}, 0, false},
      {{"help", "nothing"}, 2, false},
      {{"install-autostart", "--help"}, 0, false},
      {{"uninstall-autostart", "-h"}, 0, false},
      {{"install-autostart", "now"}, 2, false},
      {{"install-autostart", "--"}, 2, false},
  };
  for (const Case& c : cases) {
    // Joins the arguments with a space after each, for the failure messages.
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    const Parsed p = parse(c.args);
    // The error text is appended so an unexpected refusal shows its reason.
    EXPECT_EQ(p.result.cli.has_value(), c.command) << shown << p.err;
    // For rows with a command the exit code in the table carries no meaning, so it is checked only
    // when there is none.
    if (!c.command) {
      EXPECT_EQ(p.result.exit_code, c.exit_code) << shown;
    }
    // Refusals go to standard error, help and version to standard output.
    if (c.exit_code == 2) {
      // A refusal writes only to standard error. Rows that yield a command are not checked for
      // stream contents.
      EXPECT_FALSE(p.err.empty()) << shown;
      EXPECT_TRUE(p.out.empty()) << shown;
    } else if (!c.command) {
      // Help and version, ending without a command, write only to standard output.
      EXPECT_FALSE(p.out.empty()) << shown;
      EXPECT_TRUE(p.err.empty()) << shown;
    }
  }
}

// Values reach the command exactly as given, with nothing trimmed or defaulted.
TEST(CommandLineTest, CarriesTheValues) {
  const Parsed enroll = parse({"enroll", "--code", " X-1 ", "--force"});
  ASSERT_TRUE(enroll.result.cli);
  const auto& e = std::get<EnrollCommand>(enroll.result.cli->command);
  // The surrounding spaces of the code are kept.
  EXPECT_EQ(e.code, " X-1 ");
  EXPECT_TRUE(e.force);

  const Parsed login = parse({"enroll", "--login", "--email", "a@b", "--name", "desk", "--mode",
                              "gateway", "--database", "18446744073709551615", "--allow",
                              "10.0.0.0/8:22/tcp", "--allow", "10.0.0.1/32:80/tcp"});
  ASSERT_TRUE(login.result.cli) << login.err;
  const auto& l = std::get<EnrollCommand>(login.result.cli->command);
  EXPECT_TRUE(l.login);
  // With --login and no --code, the code stays empty.
  EXPECT_FALSE(l.code);
  EXPECT_EQ(l.email, "a@b");
  EXPECT_EQ(l.name, "desk");
  EXPECT_EQ(l.mode, "gateway");
  EXPECT_EQ(l.database, UINT64_MAX);
  // Each repeated --allow is kept, in the order given.
  EXPECT_EQ(l.allow, (std::vector<std::string>{"10.0.0.0/8:22/tcp", "10.0.0.1/32:80/tcp"}));
  const Parsed bare_login = parse({"enroll", "--login"});
  const auto& bare = std::get<EnrollCommand>(bare_login.result.cli->command);
  // Options not given stay empty rather than taking a default.
  EXPECT_FALSE(bare.email || bare.name || bare.mode || bare.database);
  EXPECT_EQ(std::get<UnlinkCommand>(parse({"unlink", "ab"}).result.cli->command).agent, "ab");

  const Parsed status = parse({"status", "--json"});
  EXPECT_TRUE(std::get<StatusCommand>(status.result.cli->command).json);
  EXPECT_FALSE(std::get<StatusCommand>(parse({"status"}).result.cli->command).json);
  EXPECT_TRUE(std::get<InstallCommand>(parse({"install", "--start"}).result.cli->command).start);
  EXPECT_TRUE(std::holds_alternative<ServiceCommand>(parse({"service"}).result.cli->command));
}

// The help lists the subcommands meant for people and leaves out service, unlink and the autostart
// switches, which AcceptsAndRefuses shows are still accepted.
TEST(CommandLineTest, HelpListsThePeoplesSubcommandsAndVersionPrintsTheVersion) {
  const Parsed help = parse({"--help"});
  EXPECT_NE(help.out.find("Wendrel agent: reach machines behind NAT through Kavro Connection "
                          "Manager"),
            std::string::npos);
  for (const char* name : {"enroll", "run", "status", "install", "uninstall", "start", "stop"})
    EXPECT_NE(help.out.find(std::string("  ") + name), std::string::npos) << name;
  // The newline before the name and the space after it match only a listing line, since "service"
  // also appears inside a description checked below.
  EXPECT_EQ(help.out.find("\n  service "), std::string::npos);
  EXPECT_EQ(help.out.find("\n  unlink "), std::string::npos);
  EXPECT_EQ(help.out.find("autostart"), std::string::npos);
  EXPECT_NE(help.out.find("Run in the foreground (what the service does)"), std::string::npos);

  const Parsed enroll = parse({"help", "enroll"});
  EXPECT_NE(enroll.out.find("One-time code from the portal (Users & access, Agents, Add agent)"),
            std::string::npos)
      << enroll.out;
  EXPECT_NE(enroll.out.find("CODE"), std::string::npos);

  // Position 0: the version begins the output.
  EXPECT_EQ(parse({"--version"}).out.find("0.1.21"), 0u);
  // No subcommand: the refusal shows the help.
  EXPECT_NE(parse({}).err.find("Show the agent's status"), std::string::npos);
}

// What a user of the command line sees for words it does not take: the refusal names the word
// (or the missing value), and the help (the program's, or the subcommand's) follows on standard
// error.
TEST(CommandLineTest, RefusalsNameWhatWasWrongAndShowTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is matched as a substring. Messages ending in "\n" must end their line. After
  // --code, the words --force, --help and -h count as a missing value, in the "=" form too.
  const Case cases[] = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"--bogus"}, "error: unexpected argument '--bogus'"},
      {{"--bogus=1", "run"}, "--bogus=1"},
      {{"help", "bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"help", "run", "bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"enroll", "--code", "--force"}, "a value is missing before --force"},
      {{"enroll", "--code=--force"}, "a value is missing before --force"},
      {{"enroll", "--force", "--code", "--help"}, "a value is missing before --help"},
      {{"enroll", "--code", "-h"}, "a value is missing before -h"},
      {{"enroll"}, "error: --code CODE or --login is required\n"},
      {{"enroll", "--code", "A", "--login"}, "error: --code excludes --login\n"},
      {{"install-autostart", "now"}, "error: The following argument was not expected: now\n"},
      {{"install-autostart", "--"}, "error: `install-autostart` takes no arguments\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += a + " ";
    const Parsed p = parse(c.args);
    EXPECT_FALSE(p.result.cli.has_value()) << shown;
    EXPECT_EQ(p.result.exit_code, 2) << shown;
    EXPECT_TRUE(p.out.empty()) << shown << p.out;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << shown << p.err;
    // Each refusal also shows the usage, either the program's or the subcommand's.
    EXPECT_NE(p.err.find("Usage: wendrel"), std::string::npos) << shown << p.err;
    // Worded as every other error line of the program.
    EXPECT_EQ(p.err.rfind("error: ", 0), 0u) << shown << p.err;
  }
  // A code that merely starts with a dash is still a code.
  const Parsed dashed = parse({"enroll", "--code", "-X1"});
  ASSERT_TRUE(dashed.result.cli) << dashed.err;
  EXPECT_EQ(std::get<EnrollCommand>(dashed.result.cli->command).code, "-X1");
}

// The autostart switches, run with a help request, print their own help, not the program's.
TEST(CommandLineTest, TheAutostartSwitchesHaveTheirOwnHelp) {
  // Both switches are checked for help that is their own and for the absence of the program's
  // help.
  for (const char* name : {"install-autostart", "uninstall-autostart"}) {
    const Parsed help = parse({name, "--help"});
    EXPECT_EQ(help.result.exit_code, 0) << name;
    EXPECT_NE(help.out.find(std::string("Usage: wendrel ") + name), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("at sign-in to this account"), std::string::npos) << help.out;
    // A line from the program's help must not appear here.
    EXPECT_EQ(help.out.find("Show the agent's status"), std::string::npos) << help.out;
    // "help NAME" prints exactly what "NAME --help" prints.
    EXPECT_EQ(parse({"help", name}).out, help.out);
  }
}

// "help" with no name matches --help, and several names print each subcommand's help in the order
// named, joined by one newline.
TEST(CommandLineTest, HelpPrintsTheProgramsHelpOrThatOfEachNamedSubcommand) {
  const std::string program = parse({"--help"}).out;
  EXPECT_EQ(parse({"help"}).out, program);

  const Parsed two = parse({"help", "run", "status"});
  EXPECT_EQ(two.result.exit_code, 0);
  EXPECT_EQ(two.out, parse({"run", "--help"}).out + "\n" + parse({"status", "--help"}).out);
  // The status help documents its --json flag.
  EXPECT_NE(two.out.find("--json"), std::string::npos);
}

}  // namespace
}  // namespace wendrel
