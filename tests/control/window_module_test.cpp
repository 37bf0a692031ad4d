// The program and its window module: the command line and the service link none of the desktop's
// libraries, and run without the module; the window role without a module it can load says what
// is missing and what to install.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/program_copy.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

constexpr const char* kInstall =
    "sudo apt-get install libgtk-3-0 libwebkit2gtk-4.1-0 libayatana-appindicator3-1 libnotify4 "
    "libpng16-16 fonts-dejavu-core";

struct Ran {
  std::optional<testing::ExitStatus> status;
  std::string out;
  std::string err;
};

Ran run(const std::filesystem::path& program, std::vector<std::string> args,
        std::map<std::string, std::string> env = {}) {
  ChildOptions options;
  options.program = program;
  options.args = std::move(args);
  options.set_env = std::move(env);
  auto started = ChildProcess::start(options);
  EXPECT_TRUE(started) << started.error().display();
  if (!started) return {};
  Ran ran;
  ran.status = (*started)->wait_exit(120s);
  ran.out = (*started)->output(Stream::Out);
  ran.err = (*started)->output(Stream::Err);
  return ran;
}

// The shared objects `file` needs, as the system's loader lists them.
std::string needed_libraries(const std::filesystem::path& file) {
  const auto ldd = testing::find_program("ldd");
  if (!ldd) return "";
  return run(*ldd, {file.string()}).out;
}

TEST(WindowModule, OnlyTheModuleLinksTheDesktopsLibraries) {
  const std::string program = needed_libraries(WENDREL_PROGRAM_PATH);
  const std::string module = needed_libraries(WENDREL_WINDOW_MODULE_PATH);
  if (program.empty()) GTEST_SKIP() << "needs ldd";
  for (const char* library :
       {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
        "libayatana-appindicator3.so", "libnotify.so", "libpng16.so", "libsoup-3.0.so",
        "libglib-2.0.so", "libgio-2.0.so", "libgobject-2.0.so"}) {
    EXPECT_EQ(program.find(library), std::string::npos) << library << " in\n" << program;
  }
  for (const char* library : {"libgtk-3.so", "libwebkit2gtk-4.1.so", "libayatana-appindicator3.so",
                              "libnotify.so", "libpng16.so"}) {
    EXPECT_NE(module.find(library), std::string::npos) << library << " not in\n" << module;
  }
}

// The program alone in a folder: its command line runs; its window role says what it needs.
TEST(WindowModule, WithoutItTheWindowRoleSaysWhatToInstall) {
  testing::TempDir tmp;
  const auto program = tmp / "bin" / "wendrel";
  testing::place_file(WENDREL_PROGRAM_PATH, program);
  const std::string module = (tmp / "bin" / "wendrel-window.so").string();

  const Ran version = run(program, {"--version"});
  ASSERT_TRUE(version.status);
  EXPECT_TRUE(version.status->exited_with(0)) << version.err;
  const Ran autostart =
      run(program, {"install-autostart"}, {{"XDG_CONFIG_HOME", (tmp / "config").string()}});
  ASSERT_TRUE(autostart.status);
  EXPECT_TRUE(autostart.status->exited_with(0)) << autostart.err;
  EXPECT_TRUE(std::filesystem::exists(tmp / "config" / "autostart" / "wendrel-tray.desktop"));

  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--open"}}) {
    const std::string role = args.empty() ? "window" : "window --open";
    std::filesystem::remove(module);
    const Ran missing = run(program, args);
    ASSERT_TRUE(missing.status) << role;
    EXPECT_TRUE(missing.status->exited_with(1)) << role << ": " << missing.err;
    EXPECT_EQ(missing.out, "") << role;
    EXPECT_EQ(missing.err, "Wendrel: the window is not installed: " + module +
                               " is missing. Install it beside the program (scripts/install.sh "
                               "does) with the packages it needs: " +
                               kInstall + "\n")
        << role;

    // A module the loader refuses (here not a shared object at all; on a machine without the
    // desktop, one whose libraries are missing): the loader's words and the packages.
    std::ofstream(module) << "not a module\n";
    const Ran refused = run(program, args);
    ASSERT_TRUE(refused.status) << role;
    EXPECT_TRUE(refused.status->exited_with(1)) << role << ": " << refused.err;
    EXPECT_TRUE(refused.err.starts_with("Wendrel: the window cannot start: " + module + ": "))
        << role << ": " << refused.err;
    EXPECT_TRUE(refused.err.ends_with(std::string("\nIt needs these packages: ") + kInstall + "\n"))
        << role << ": " << refused.err;
  }
}

}  // namespace
}  // namespace wendrel
