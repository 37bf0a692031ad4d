#include "control/cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/texts.hpp"
#include "runtime/binding_files.hpp"

namespace wendrel {
namespace {

constexpr std::string_view kAbout =
    "Wendrel agent: reach machines behind NAT through Kavro Connection Manager";

// Digits only, within 64 bits.
std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  CLI::Option* code_option = nullptr;
  bool force = false;
  bool login = false;
  std::string email;
  std::string name;
  std::string mode;
  std::string database;
  std::vector<std::string> allow;
  CLI::Option* email_option = nullptr;
  CLI::Option* name_option = nullptr;
  CLI::Option* mode_option = nullptr;
  CLI::Option* database_option = nullptr;

  CLI::App* run = nullptr;
  CLI::App* status = nullptr;
  bool json = false;
  CLI::App* install = nullptr;
  bool start_now = false;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* service = nullptr;
  CLI::App* unlink = nullptr;
  std::string agent;
  std::vector<CLI::App*> autostart;

  Definition() {
    app.set_version_flag("-V,--version", std::string(kAgentVersion), "Print version");
    app.require_subcommand(1);
    // A refusal reads as every other error of the program: "error: " and the message, then the
    // help of the (sub)command it concerns.
    app.failure_message([](const CLI::App* command, const CLI::Error& e) {
      return "error: " + std::string(e.what()) + "\n\n" + command->help();
    });

    enroll = app.add_subcommand(
        "enroll",
        "Link this machine to a database (needs administrator / root rights to write the state). "
        "A database it is linked to already keeps its key; another database is added (at most "
        "8)");
    code_option = enroll
                      ->add_option("--code", code,
                                   "One-time code from the portal (Users & access, Agents, "
                                   "Add agent)")
                      ->type_name("CODE");
    CLI::Option* login_option =
        enroll->add_flag("--login", login, "Sign in with the portal account instead of a code");
    flag(login_option);
    code_option->excludes(login_option);
    login_option->excludes(code_option);
    email_option = enroll->add_option("--email", email, "With --login: e-mail (asked when omitted)")
                       ->type_name("EMAIL")
                       ->needs(login_option);
    name_option =
        enroll->add_option("--name", name, "With --login: agent name (asked when omitted)")
            ->type_name("NAME")
            ->needs(login_option);
    mode_option = enroll
                      ->add_option("--mode", mode,
                                   "With --login: \"self\" (this machine only) or \"gateway\" "
                                   "(asked when omitted)")
                      ->type_name("MODE")
                      ->needs(login_option);
    database_option =
        enroll
            ->add_option("--database", database,
                         "With --login: database id (asked when the account has several)")
            ->type_name("DATABASE")
            ->check(CLI::Validator(
                [](std::string& text) {
                  return decimal_u64(text) ? std::string()
                                           : "not an unsigned 64-bit decimal integer: " + text;
                },
                "", "UINT64"))
            ->needs(login_option);
    enroll
        ->add_option("--allow", allow,
                     "With --login --mode gateway: an allow-list entry "
                     "`CIDR:port[-port]/proto`, repeatable")
        ->type_name("ALLOW")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->needs(login_option);
    for (CLI::Option* single :
         {code_option, email_option, name_option, mode_option, database_option}) {
      single->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    flag(enroll->add_flag("--force", force,
                          "Link the database with a new key, replacing this machine's existing "
                          "link to it"));
    // Exactly one of --code and --login.
    enroll->callback([this] {
      if (code_option->count() == 0 && !login) throw CLI::RequiredError("--code CODE or --login");
    });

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
    unlink = app.add_subcommand("unlink", std::string(platform::unlink_about()));
    unlink->add_option("AGENT", agent, "The agent id of the link (64 hex characters)")->required();
    unlink->group("");  // works, but is not listed
    // Run alone, these two are roles of their own (the program's entry sees them first); here
    // they only answer for their help and refuse anything else.
    for (const auto& [switch_name, about] :
         {std::pair{"install-autostart", "Start the Wendrel window at sign-in to this account"},
          std::pair{"uninstall-autostart",
                    "Stop starting the Wendrel window at sign-in to this account"}}) {
      autostart.push_back(app.add_subcommand(switch_name, about));
      autostart.back()->group("");
    }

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
      if (code_option->count() > 0) c.code = code;
      c.force = force;
      c.login = login;
      if (email_option->count() > 0) c.email = email;
      if (name_option->count() > 0) c.name = name;
      if (mode_option->count() > 0) c.mode = mode;
      if (database_option->count() > 0) c.database = decimal_u64(database);
      c.allow = allow;
      return Cli{c};
    }
    if (status->parsed()) return Cli{StatusCommand{json}};
    if (install->parsed()) return Cli{InstallCommand{start_now}};
    if (uninstall->parsed()) return Cli{UninstallCommand{}};
    if (start->parsed()) return Cli{StartCommand{}};
    if (stop->parsed()) return Cli{StopCommand{}};
    if (service->parsed()) return Cli{ServiceCommand{}};
    if (unlink->parsed()) return Cli{UnlinkCommand{agent}};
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
    for (const std::string& topic : help_topics) {
      try {
        topics.push_back(app.get_subcommand(topic));
      } catch (const CLI::OptionNotFound&) {
        return refuse(err, "unrecognized subcommand '" + topic + "'");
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
  for (const CLI::App* autostart : definition.autostart) {
    if (autostart->parsed()) {
      return {std::nullopt,
              definition.refuse(err, "`" + autostart->get_name() + "` takes no arguments")};
    }
  }
  return {definition.result(), 0};
}

}  // namespace wendrel
