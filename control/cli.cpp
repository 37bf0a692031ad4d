#include "control/cli.hpp"

#include <CLI/CLI.hpp>
#include <ostream>
#include <string_view>
#include <vector>

#include "runtime/binding_files.hpp"

namespace wendrel {
namespace {

constexpr std::string_view kAbout =
    "Wendrel agent: reach machines behind NAT through Kavro Connection Manager";

// A flag takes no value and is given at most once.
void flag(CLI::Option* option) {
  option->disable_flag_override()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Whether `word` names one of the options of `command` (help included), as typed on a command
// line: "--force", "-h".
bool names_an_option(const CLI::App& command, const std::string& word) {
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      if (word == "--" + name) return true;
    }
    for (const std::string& name : option->get_snames()) {
      if (word == "-" + name) return true;
    }
  }
  return false;
}

// A value option of `command` refuses a value that is one of the command's own options: in
// `enroll --code --force` the code was forgotten, and "--force" is no code.
void refuse_options_as_values(CLI::App& command) {
  const CLI::App* owner = &command;
  for (CLI::Option* option : command.get_options()) {
    if (option->get_type_size() == 0) continue;  // a flag
    option->check(CLI::Validator(
        [owner](std::string& value) -> std::string {
          if (names_an_option(*owner, value)) return "a value is missing before " + value;
          return {};
        },
        "", "not an option"));
  }
}

// The first word that is neither a subcommand nor an option of the program, for the refusal
// of a command line that names none of them.
std::string unknown_word_message(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.empty() || word[0] != '-') {
      try {
        (void)app.get_subcommand(word);
      } catch (const CLI::OptionNotFound&) {
        return "unrecognized subcommand '" + word + "'";
      }
      return {};
    }
    const std::string name = word.substr(0, word.find('='));
    if (!names_an_option(app, name)) return "unexpected argument '" + word + "'";
  }
  return {};
}

// The subcommands and their values, bound to one `CLI::App`.
struct Definition {
  CLI::App app{std::string(kAbout), "wendrel"};
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;

  CLI::App* enroll = nullptr;
  std::string code;
  bool force = false;

  CLI::App* run = nullptr;
  CLI::App* status = nullptr;
  bool json = false;
  CLI::App* install = nullptr;
  bool start_now = false;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* service = nullptr;

  Definition() {
    app.set_version_flag("-V,--version", std::string(kAgentVersion), "Print version");
    app.require_subcommand(1);
    app.failure_message(CLI::FailureMessage::help);

    enroll = app.add_subcommand(
        "enroll",
        "Link this machine to a database (needs administrator / root rights to write the state). "
        "A database it is linked to already keeps its key; another database is added (at most "
        "8)");
    enroll
        ->add_option("--code", code,
                     "One-time code from the portal (Users & access, Agents, "
                     "Add agent)")
        ->type_name("CODE")
        ->required();
    flag(enroll->add_flag("--force", force,
                          "Link the database with a new key, replacing this machine's existing "
                          "link to it"));

    run = app.add_subcommand("run", "Run in the foreground (what the service does)");
    status = app.add_subcommand("status", "Show the agent's status");
    flag(status->add_flag("--json", json, "Print status.json as it is"));
    install = app.add_subcommand("install", "Install the service (auto-start)");
    flag(install->add_flag(
        "--start", start_now,
        "Start it right away (what the Wendrel window's \"Fix\" button asks for)"));
    uninstall = app.add_subcommand("uninstall", "Remove the service");
    start = app.add_subcommand("start", "Start the service");
    stop = app.add_subcommand("stop", "Stop the service");
    service = app.add_subcommand("service",
                                 "Entry point for the Windows service manager; not for people");
    service->group("");  // works, but is not listed

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("subcommand", help_topics, "The subcommand whose help to print");

    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
      refuse_options_as_values(*command);
  }

  // The program's own help page, whichever subcommand was parsed.
  std::string program_help() const {
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
  }

  // A refusal: the message, then the program's help, on `err`; exit code 2.
  int refuse(std::ostream& err, const std::string& message) const {
    err << "error: " << message << "\n\n" << program_help();
    return 2;
  }

  Cli result() const {
    if (enroll->parsed()) {
      EnrollCommand c;
      c.code = code;
      c.force = force;
      return Cli{c};
    }
    if (status->parsed()) return Cli{StatusCommand{json}};
    if (install->parsed()) return Cli{InstallCommand{start_now}};
    if (uninstall->parsed()) return Cli{UninstallCommand{}};
    if (start->parsed()) return Cli{StartCommand{}};
    if (stop->parsed()) return Cli{StopCommand{}};
    if (service->parsed()) return Cli{ServiceCommand{}};
    return Cli{RunCommand{}};
  }

  // The `help` subcommand: the program's help, or that of each subcommand it names, in order.
  // A name that is no subcommand prints nothing but the refusal.
  int print_help(std::ostream& out, std::ostream& err) {
    if (help_topics.empty()) {
      out << program_help();
      return 0;
    }
    std::vector<const CLI::App*> topics;
    for (const std::string& name : help_topics) {
      try {
        topics.push_back(app.get_subcommand(name));
      } catch (const CLI::OptionNotFound&) {
        return refuse(err, "unrecognized subcommand '" + name + "'");
      }
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
      if (i > 0) out << '\n';
      out << topics[i]->help(app.get_name());
    }
    return 0;
  }
};

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
  Definition definition;
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args)
    argv.push_back(arg.c_str());
  try {
    definition.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp& e) {
    definition.app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    definition.app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    definition.app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // Without a subcommand, the word that stands in its place is what went wrong.
    if (definition.app.get_subcommands().empty()) {
      const std::string unknown = unknown_word_message(definition.app, args);
      if (!unknown.empty()) return {std::nullopt, definition.refuse(err, unknown)};
    }
    definition.app.exit(e, out, err);
    return {std::nullopt, 2};
  }
  if (definition.help->parsed()) return {std::nullopt, definition.print_help(out, err)};
  return {definition.result(), 0};
}

}  // namespace wendrel
