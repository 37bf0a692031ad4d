#include "tray/autostart.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The two values and the switch-off mark, in memory.
struct FakeStore : AutostartStore {
  bool machine = false;
  std::optional<std::string> user;
  bool disabled = false;
  bool fail_remove = false;
  std::vector<std::string> calls;

  AutostartState state() override { return {machine, user.has_value(), disabled}; }
  std::optional<std::filesystem::path> user_program() override { return user; }
  AutostartResult enable() override {
    calls.push_back("enable");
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
  EXPECT_EQ(exec_program("/usr/bin/wendrel --open"), "/usr/bin/wendrel");
  EXPECT_EQ(exec_program("  "), std::nullopt);
  EXPECT_EQ(exec_program("\"/unterminated"), std::nullopt);
}

class XdgAutostartTest : public ::testing::Test {
 protected:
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
  auto s = store("/opt/My Wendrel/wendrel");
  EXPECT_EQ(s.state(), (AutostartState{false, false, false}));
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
  machine_entry("[Desktop Entry]\nType=Application\nExec=/usr/bin/wendrel\n");
  auto s = store();
  EXPECT_EQ(s.state(), (AutostartState{true, false, false}));
  ASSERT_TRUE(switch_autostart(s, false));
  EXPECT_EQ(s.state(), (AutostartState{true, false, true}));
  EXPECT_NE(read_text(user_file()).find("Hidden=true\n"), std::string::npos);
  EXPECT_EQ(read_text(user_file()).find("Exec="), std::string::npos) << "no user command";
  ASSERT_TRUE(switch_autostart(s, true));
  EXPECT_EQ(s.state(), (AutostartState{true, false, false}));
  EXPECT_FALSE(std::filesystem::exists(user_file()));

  // The command and the switch are kept apart: writing one keeps the other.
  ASSERT_TRUE(s.mark_disabled(true));
  ASSERT_TRUE(s.enable());
  EXPECT_EQ(s.state(), (AutostartState{true, true, true}));
  ASSERT_TRUE(s.mark_disabled(false));
  EXPECT_EQ(s.state(), (AutostartState{true, true, false}));
}

TEST_F(XdgAutostartTest, ReadsEntriesLeniently) {
  const std::pair<std::string, bool> machine_cases[] = {
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nExec=wendrel\nHidden=true\n", false},
      {"[Other]\nExec=wendrel\n", false},
      {"# comment\n[Desktop Entry]\n  Exec = wendrel  \n", true},
      {"not an entry at all", false},
  };
  for (const auto& [text, machine] : machine_cases) {
    machine_entry(text);
    EXPECT_EQ(store().state().machine, machine) << text;
  }
  std::filesystem::create_directories(user_file().parent_path());
  write_text(user_file(), "[Desktop Entry]\nExec=\"/old/place/wendrel\" --x\nHidden=false\n");
  auto s = store();
  EXPECT_EQ(s.state(), (AutostartState{false, true, false}));
  follow_autostart(s, "/opt/Wendrel/wendrel");
  EXPECT_EQ(s.user_program(), std::filesystem::path("/opt/Wendrel/wendrel"));
}

TEST_F(XdgAutostartTest, FailuresCarryTheSystemError) {
  std::filesystem::create_directories(dir_ / "home");
  write_text(dir_ / "home" / "autostart", "a file where the folder belongs");
  auto s = store();
  const auto done = s.enable();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("(os error "), std::string::npos) << done.error();
}

}  // namespace
}  // namespace wendrel::tray
