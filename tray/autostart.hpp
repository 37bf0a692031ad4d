// Autostart of the window program when the user signs in, as XDG autostart entries named
// "wendrel-tray.desktop": the user's entry in $XDG_CONFIG_HOME/autostart (~/.config/autostart),
// which the program writes, and the machine's in the autostart folders of $XDG_CONFIG_DIRS
// (/etc/xdg), which it only reads. The user's entry hides the machine's entry of the same name
// and holds one of two things: the command that starts the program (`Exec`), or the user's
// choice to switch the machine's entry off for themselves (`Hidden=true`, which starts nothing).
// An entry holding both, as older versions wrote, counts as switched off.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace wendrel::tray {

struct AutostartState {
  bool machine = false;   // the machine's entry names a command
  bool user = false;      // the user's entry names a command
  bool disabled = false;  // the user switched the machine's entry off
  friend bool operator==(const AutostartState&, const AutostartState&) = default;
};

// Failures carry the system's message and number: "Permission denied (os error 13)".
using AutostartResult = Result<void, std::string>;

// The autostart entries as the program uses them; faked in tests.
class AutostartStore {
 public:
  virtual ~AutostartStore() = default;
  // Never fails: whatever cannot be read counts as absent.
  virtual AutostartState state() = 0;
  // The program file the user's entry starts, when it names one.
  virtual std::optional<std::filesystem::path> user_program() = 0;
  // Makes the user's entry start the running program, replacing the command there (and a
  // switch-off of the machine's entry: the user's entry now starts the program in its place).
  virtual AutostartResult enable() = 0;
  // Takes the command out of the user's entry; no entry is success.
  virtual AutostartResult remove() = 0;
  // Switches the machine's entry off for the user (true) or back on (false).
  virtual AutostartResult mark_disabled(bool disabled) = 0;
  // Whether the user's entry naming `named` starts `running`: the same path here; Windows
  // compares its paths without regard to the case of ASCII letters.
  virtual bool same_program(const std::filesystem::path& named,
                            const std::filesystem::path& running) {
    return named == running;
  }
};

// The system's own entries for the running program: the XDG entries on Linux, the registry's Run
// values on Windows.
std::unique_ptr<AutostartStore> system_autostart();

// The page's switch: on uses the machine's entry when there is one (switched back on), else the
// user's; off removes the user's and, after that succeeded, switches the machine's off.
AutostartResult switch_autostart(AutostartStore& store, bool on);

// At start: when the user's entry names another program file than the running one, it is
// pointed at the running one. A missing entry is left missing.
void follow_autostart(AutostartStore& store, const std::filesystem::path& running_program);

// The entries on disk.
class XdgAutostart final : public AutostartStore {
 public:
  // `config_home` holds the user's autostart folder; `config_dirs` are the machine's folders in
  // order of preference; `program` is the program file the user's entry starts.
  XdgAutostart(std::filesystem::path config_home, std::vector<std::filesystem::path> config_dirs,
               std::filesystem::path program);
  // From $XDG_CONFIG_HOME (else ~/.config), $XDG_CONFIG_DIRS (else /etc/xdg) and the running
  // program's path.
  static XdgAutostart from_environment();

  AutostartState state() override;
  std::optional<std::filesystem::path> user_program() override;
  AutostartResult enable() override;
  AutostartResult remove() override;
  AutostartResult mark_disabled(bool disabled) override;

  std::filesystem::path user_entry_path() const;

 private:
  std::filesystem::path config_home_;
  std::vector<std::filesystem::path> config_dirs_;
  std::filesystem::path program_;
};

// The Exec value that starts `program` with no arguments, quoted and escaped as desktop entries
// want it.
std::string exec_value(const std::filesystem::path& program);
// The program of an Exec value (its first argument, unquoted); none when it does not read.
std::optional<std::string> exec_program(std::string_view exec);

}  // namespace wendrel::tray
