/*
 * Tests the autostart switch in two ways. One way uses an in-memory store that records each call
 * it gets. The other uses the XDG store on a temporary folder, with a home folder and a list of
 * two system folders, the first of them empty. switch_autostart picks calls by whether a machine
 * entry exists, and follow_autostart repoints a user entry only when it names another program.
 * starts_at_sign_in reads the files the way sign-in would, so the state the store reports can be
 * checked against what would really start.
 */
#include "tray/autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The two values and the switch-off mark, in memory.
struct FakeStore : AutostartStore {
  // machine says whether a machine-wide entry exists, user holds the program of the user's entry
  // (nullopt when there is none), and disabled is the switch-off mark.
  bool machine = false;
  std::optional<std::string> user;
  bool disabled = false;
  // When set, remove() fails with an OS-style message and leaves user untouched, so the test can
  // see that switch_autostart stops after a failed remove.
  bool fail_remove = false;
  // Records the store calls in order, as the names that the table rows expect.
  std::vector<std::string> calls;

  // Fields in the order {machine, user entry present, switched off}, matching the AutostartState
  // values in the tables below.
  AutostartState state() override { return {machine, user.has_value(), disabled}; }
  std::optional<std::filesystem::path> user_program() override { return user; }
  AutostartResult enable() override {
    calls.push_back("enable");
    // Always writes this fixed path, so a user entry at /old/place counts as stale for
    // follow_autostart and is rewritten to this path.
    user = "/opt/Wendrel/wendrel";
    return {};
  }
  AutostartResult remove() override {
    calls.push_back("remove");
    if (fail_remove) return fail(std::string("Permission denied (os error 13)"));
    user.reset();
    return {};
  }
  AutostartResult mark_disabled(bool on) override {
    calls.push_back(on ? "mark on" : "mark off");
    disabled = on;
    return {};
  }
};

TEST(Autostart, SwitchCombinations) {
  struct Case {
    bool machine;
    bool on;
    bool fail_remove;
    std::vector<std::string> calls;
    AutostartState after;
    bool ok;
  };
  // Each row is machine, on, fail_remove, then the expected calls, the state after and ok. With a
  // machine entry, switching off removes the user entry and then sets the mark, giving
  // {true,false,true}. If that remove fails (last row), the mark is never set and the result is
  // not ok.
  const Case cases[] = {
      {false, true, false, {"enable"}, {false, true, false}, true},
      {false, false, false, {"remove"}, {false, false, false}, true},
      {true, true, false, {"mark off"}, {true, false, false}, true},
      {true, false, false, {"remove", "mark on"}, {true, false, true}, true},
      {true, false, true, {"remove"}, {true, false, false}, false},
  };
  for (const auto& c : cases) {
    FakeStore store;
    store.machine = c.machine;
    store.fail_remove = c.fail_remove;
    const auto done = switch_autostart(store, c.on);
    EXPECT_EQ(done.ok(), c.ok);
    EXPECT_EQ(store.calls, c.calls) << c.machine << c.on;
    EXPECT_EQ(store.state(), c.after) << c.machine << c.on;
  }

  // follow_autostart calls enable only when a user entry exists and names a program other than the
  // running one.
  FakeStore store;
  follow_autostart(store, "/opt/Wendrel/wendrel");
  EXPECT_TRUE(store.calls.empty()) << "a missing entry stays missing";
  store.user = "/opt/Wendrel/wendrel";
  follow_autostart(store, "/opt/Wendrel/wendrel");
  EXPECT_TRUE(store.calls.empty()) << "already the running program";
  store.user = "/old/place/wendrel";
  follow_autostart(store, "/opt/Wendrel/wendrel");
  EXPECT_EQ(store.calls, std::vector<std::string>{"enable"});
}

// exec_value wraps the path in double quotes, puts a backslash before each of ", $, ` and \, and
// doubles %. exec_program undoes this, so each row goes both ways. In the third row, /x/"q"$`\%/w
// becomes "/x/\"q\"\$\`\\%%/w".
TEST(Autostart, ExecQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/Wendrel/wendrel", R"("/opt/Wendrel/wendrel")"},
      {"/home/a b/wendrel", R"("/home/a b/wendrel")"},
      {R"(/x/"q"$`\%/w)", R"("/x/\"q\"\$\`\\%%/w")"},
  };
  for (const auto& [path, exec] : cases) {
    EXPECT_EQ(exec_value(path), exec);
    EXPECT_EQ(exec_program(exec), path);
  }
  // An unquoted Exec yields the text up to the first space, and the arguments are dropped.
  EXPECT_EQ(exec_program("/usr/bin/wendrel --open"), "/usr/bin/wendrel");
  // Blank text and an unclosed quote give no program.
  EXPECT_EQ(exec_program("  "), std::nullopt);
  EXPECT_EQ(exec_program("\"/unterminated"), std::nullopt);
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  // The machine entry sits in the second system folder, so the store has to look past the empty
  // first one to find it.
  XdgAutostart store(const std::string& program = "/opt/Wendrel/wendrel") {
    return XdgAutostart(dir_ / "home", {dir_ / "empty", dir_ / "machine"}, program);
  }
  std::filesystem::path user_file() { return dir_ / "home" / "autostart" / "wendrel-tray.desktop"; }
  void machine_entry(const std::string& text) {
    std::filesystem::create_directories(dir_ / "machine" / "autostart");
    write_text(dir_ / "machine" / "autostart" / "wendrel-tray.desktop", text);
  }
  TempDir dir_;
};

TEST_F(XdgAutostartTest, UserEntryWithoutMachineEntry) {
  // A path with a space checks that the written Exec line is quoted.
  auto s = store("/opt/My Wendrel/wendrel");
  EXPECT_EQ(s.state(), (AutostartState{false, false, false}));
  // Removing or un-marking when no file exists succeeds and creates nothing.
  EXPECT_TRUE(s.remove()) << "nothing to remove is success";
  EXPECT_TRUE(s.mark_disabled(false)) << "nothing to switch back on is success";
  EXPECT_FALSE(std::filesystem::exists(user_file()));

  ASSERT_TRUE(switch_autostart(s, true));
  EXPECT_EQ(read_text(user_file()),
            "[Desktop Entry]\nType=Application\nName=Wendrel Tray\n"
            "Exec=\"/opt/My Wendrel/wendrel\"\n");
  EXPECT_EQ(s.state(), (AutostartState{false, true, false}));
  EXPECT_EQ(s.user_program(), std::filesystem::path("/opt/My Wendrel/wendrel"));

  ASSERT_TRUE(switch_autostart(s, false));
  EXPECT_FALSE(std::filesystem::exists(user_file()));
  EXPECT_EQ(s.state(), (AutostartState{false, false, false}));
}

TEST_F(XdgAutostartTest, MachineEntrySwitchedOffForTheUser) {
  // Only a machine entry exists, with no user file.
  machine_entry("[Desktop Entry]\nType=Application\nExec=/usr/bin/wendrel\n");
  auto s = store();
  EXPECT_EQ(s.state(), (AutostartState{true, false, false}));
  // Switching off writes a user file that has Hidden=true and no Exec line, and this hides the
  // machine entry of the same name.
  ASSERT_TRUE(switch_autostart(s, false));
  EXPECT_EQ(s.state(), (AutostartState{true, false, true}));
  EXPECT_NE(read_text(user_file()).find("Hidden=true\n"), std::string::npos);
  EXPECT_EQ(read_text(user_file()).find("Exec="), std::string::npos) << "no user command";
  // Switching back on deletes that user file, so the machine entry starts again.
  ASSERT_TRUE(switch_autostart(s, true));
  EXPECT_EQ(s.state(), (AutostartState{true, false, false}));
  EXPECT_FALSE(std::filesystem::exists(user_file()));
}

// What starts at sign-in: the user's entry takes the place of the machine's entry of the same
// name, and a hidden entry starts nothing.
std::optional<std::string> starts_at_sign_in(const std::filesystem::path& user,
                                             const std::filesystem::path& machine) {
  // If the user file exists, it alone decides, even when it is hidden or has no Exec line.
  const std::filesystem::path& entry = std::filesystem::exists(user) ? user : machine;
  if (!std::filesystem::exists(entry)) return std::nullopt;
  const std::string text = read_text(entry);
  // The match needs a newline before Hidden. The entries here always start with the group line, so
  // Hidden is never the first line.
  if (text.find("\nHidden=true\n") != std::string::npos) return std::nullopt;
  const auto exec = text.find("\nExec=");
  if (exec == std::string::npos) return std::nullopt;
  // Takes the text after "\nExec=" (6 characters) up to the next newline, and keeps the quotes.
  // For "...\nExec=/usr/bin/wendrel\n" this gives /usr/bin/wendrel, which is why mine includes
  // quotes.
  return text.substr(exec + 6, text.find('\n', exec + 1) - exec - 6);
}

TEST_F(XdgAutostartTest, WhatTheStateSaysIsWhatStartsAtSignIn) {
  const auto machine_file = dir_ / "machine" / "autostart" / "wendrel-tray.desktop";
  const std::string mine = "\"/opt/Wendrel/wendrel\"";
  const std::string machines = "/usr/bin/wendrel";
  // Steps on the user's entry in order, each followed by the state and what starts.
  struct Step {
    const char* what;
    std::function<AutostartResult(XdgAutostart&)> act;
    AutostartState state;
    std::optional<std::string> starts;
  };
  // After the first page-off, enable writes a command and clears the mark. Setting the mark beside
  // a command makes the user entry count as absent. remove keeps the mark, so state stays
  // {true,false,true} until mark_disabled(false) lets the machine's command start.
  const Step steps[] = {
      {"page off",
       [](XdgAutostart& s) { return switch_autostart(s, false); },
       {true, false, true},
       std::nullopt},
      {"install-autostart", [](XdgAutostart& s) { return s.enable(); }, {true, true, false}, mine},
      {"page off again",
       [](XdgAutostart& s) { return switch_autostart(s, false); },
       {true, false, true},
       std::nullopt},
      {"page on",
       [](XdgAutostart& s) { return switch_autostart(s, true); },
       {true, false, false},
       machines},
      {"install-autostart", [](XdgAutostart& s) { return s.enable(); }, {true, true, false}, mine},
      {"switched off beside the command",
       [](XdgAutostart& s) { return s.mark_disabled(true); },
       {true, false, true},
       std::nullopt},
      {"uninstall-autostart",
       [](XdgAutostart& s) { return s.remove(); },
       {true, false, true},
       std::nullopt},
      {"switched back on",
       [](XdgAutostart& s) { return s.mark_disabled(false); },
       {true, false, false},
       machines},
  };
  // The machine entry exists before the store is built, and every step acts on the same store.
  machine_entry("[Desktop Entry]\nType=Application\nExec=" + machines + "\n");
  auto s = store();
  for (const Step& step : steps) {
    ASSERT_TRUE(step.act(s)) << step.what;
    EXPECT_EQ(s.state(), step.state) << step.what;
    EXPECT_EQ(starts_at_sign_in(user_file(), machine_file), step.starts) << step.what;
  }
}

// A user file with both Exec and Hidden=true reports no user entry, so follow_autostart has no
// program to compare and leaves the file alone.
TEST_F(XdgAutostartTest, AnEntryWithCommandAndHiddenStartsNothingAndIsNotFollowed) {
  machine_entry("[Desktop Entry]\nType=Application\nExec=/usr/bin/wendrel\n");
  std::filesystem::create_directories(user_file().parent_path());
  const std::string old = "[Desktop Entry]\nExec=\"/old/place/wendrel\"\nHidden=true\n";
  write_text(user_file(), old);
  auto s = store();
  EXPECT_EQ(s.state(), (AutostartState{true, false, true}));
  EXPECT_EQ(s.user_program(), std::nullopt);
  follow_autostart(s, "/opt/Wendrel/wendrel");
  EXPECT_EQ(read_text(user_file()), old) << "the switch-off is not undone at start";
  // Clearing the mark keeps the old Exec line, so the user entry counts again.
  ASSERT_TRUE(s.mark_disabled(false));
  EXPECT_EQ(s.state(), (AutostartState{true, true, false})) << "its command now starts";
}

// No Exec value, Hidden=true, a different group or plain text each count as no machine entry. A
// comment line and spaces around the key and = are accepted.
TEST_F(XdgAutostartTest, ReadsEntriesLeniently) {
  const std::pair<std::string, bool> machine_cases[] = {
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nExec=wendrel\nHidden=true\n", false},
      {"[Other]\nExec=wendrel\n", false},
      {"# comment\n[Desktop Entry]\n  Exec = wendrel  \n", true},
      {"not an entry at all", false},
  };
  for (const auto& [text, machine] : machine_cases) {
    // Each round overwrites the same machine file and reads it with a fresh store.
    machine_entry(text);
    EXPECT_EQ(store().state().machine, machine) << text;
  }
  std::filesystem::create_directories(user_file().parent_path());
  // An Exec with an argument and Hidden=false still counts as a user entry, and its program
  // (/old/place) differs from the running one, so follow_autostart rewrites it.
  write_text(user_file(), "[Desktop Entry]\nExec=\"/old/place/wendrel\" --x\nHidden=false\n");
  auto s = store();
  EXPECT_EQ(s.state(), (AutostartState{false, true, false}));
  follow_autostart(s, "/opt/Wendrel/wendrel");
  EXPECT_EQ(s.user_program(), std::filesystem::path("/opt/Wendrel/wendrel"));
}

TEST_F(XdgAutostartTest, FailuresCarryTheSystemError) {
  std::filesystem::create_directories(dir_ / "home");
  // A plain file where the autostart folder belongs makes enable fail, and the message carries the
  // "(os error " text of the system error.
  write_text(dir_ / "home" / "autostart", "a file where the folder belongs");
  auto s = store();
  const auto done = s.enable();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("(os error "), std::string::npos) << done.error();
}

}  // namespace
}  // namespace wendrel::tray
