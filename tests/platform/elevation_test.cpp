/*
 * Tests spawn_elevated, which runs a program through the configured elevation program and reports
 * either a started process or a reason it did not start. The fixture replaces that program with a
 * shell script that either runs its arguments or exits with a chosen code. The target program
 * writes its arguments to a file, so each test can tell whether the target ran and what it
 * received. elevation_declined then reads the exit codes.
 */
#include "platform/elevation.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <variant>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::platform {
namespace {

using wendrel::testing::read_text;
using wendrel::testing::TempDir;
using wendrel::testing::write_script;

class Elevation : public ::testing::Test {
 protected:
  // The elevation program is a setting that outlives the fixture, so it is reset here to keep
  // later tests on the default.
  void TearDown() override { set_elevation_program(std::nullopt); }

  // The elevation program's stand-in: runs the command it is given, as pkexec does once the
  // person has agreed, or ends with `refusal` without running it.
  void stand_in(std::optional<int> refusal = std::nullopt) {
    // `exec "$@"` runs the target with the same arguments and passes on its exit code, while the
    // refusal branch exits without ever running the target.
    set_elevation_program(write_script(
        dir_ / "elevate", refusal ? "exit " + std::to_string(*refusal) : "exec \"$@\""));
  }
  // The program run elevated: writes its arguments, then ends with `code`.
  std::filesystem::path target(int code) {
    // Each call rewrites the script with a new exit code, and `>` replaces the args file each time
    // instead of appending to it.
    return write_script(dir_ / "target", "echo \"$@\" > " + (dir_ / "args").string() + "\nexit " +
                                             std::to_string(code));
  }

  TempDir dir_;
};

TEST_F(Elevation, DefaultsToPkexec) {
  EXPECT_EQ(elevation_program(), "/usr/bin/pkexec");
}

TEST_F(Elevation, RunsTheProgramWithItsArgumentsAndGivesItsExitCode) {
  stand_in();
  for (const int code : {0, 1, 3}) {
    // The 64-character argument checks that a long argument reaches the target unchanged.
    auto outcome = spawn_elevated(target(code), {"unlink", std::string(64, 'a')});
    auto* started = std::get_if<SpawnStarted>(&outcome);
    ASSERT_NE(started, nullptr);
    EXPECT_GT(started->process.process_id(), 0u);
    const std::uint32_t exit_code = started->process.wait_for_exit();
    EXPECT_EQ(exit_code, static_cast<std::uint32_t>(code));
    // Exit codes 0, 1 and 3 from the target itself must not be mistaken for a declined prompt.
    EXPECT_FALSE(elevation_declined(exit_code));
    EXPECT_EQ(read_text(dir_ / "args"), "unlink " + std::string(64, 'a') + "\n");
    // A second wait has nothing left to wait for.
    EXPECT_EQ(started->process.wait_for_exit(), 4294967295u);
  }
}

TEST_F(Elevation, DismissedAndRefusedPromptsReadAsDeclined) {
  // Both exit codes must read as declined, and in both the target never runs, so the args file
  // never appears.
  for (const int refusal : {126, 127}) {
    stand_in(refusal);
    auto outcome = spawn_elevated(target(0), {"install", "--start"});
    auto* started = std::get_if<SpawnStarted>(&outcome);
    ASSERT_NE(started, nullptr);
    EXPECT_TRUE(elevation_declined(started->process.wait_for_exit()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
  }
}

TEST_F(Elevation, ArgumentsThatNeedQuotingStartNothing) {
  stand_in();
  // An empty argument and arguments containing a space, a double quote or a tab are each refused
  // before anything starts.
  for (const std::string& argument :
       {std::string(), std::string("a b"), std::string("a\"b"), std::string("a\tb")}) {
    auto outcome = spawn_elevated(target(0), {"unlink", argument});
    auto* refused = std::get_if<SpawnNotStarted>(&outcome);
    ASSERT_NE(refused, nullptr) << argument;
    EXPECT_EQ(refused->text, "an argument needs quoting");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST_F(Elevation, MissingElevationProgramDoesNotStart) {
  set_elevation_program(dir_ / "no-such-program");
  auto outcome = spawn_elevated(target(0), {"install", "--start"});
  auto* refused = std::get_if<SpawnNotStarted>(&outcome);
  ASSERT_NE(refused, nullptr);
  // The text is the system's error message followed by its code.
  EXPECT_EQ(refused->text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace wendrel::platform
