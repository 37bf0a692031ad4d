/*
 * Tests remove_link_worker, which has the elevation program run the Wendrel program with "unlink
 * <agent>" and posts what happened as events. Each case sets the elevation program to a shell
 * script: one that runs its arguments, one that exits 126, or a path that does not exist. It also
 * writes a fake program that echoes its arguments into the `args` file. Every case must post
 * exactly a busy phase, the outcome object and an "ended" event, and must leave `args` present
 * only when the program really ran.
 */
#include "tray/removal.hpp"

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/tray/worker_fakes.hpp"

namespace wendrel::tray {
namespace {

using wendrel::testing::read_text;
using wendrel::testing::write_script;

// Builds the message for a removal that did not succeed. Every failure here still carries
// "removed": true and, unlike the success object in the test, has no "detail" member.
Json failed_removal(std::string text) {
  return Json{{"type", "enrol"},
              {"phase", "done"},
              {"ok", false},
              {"message", std::move(text)},
              {"removed", true}};
}

class RemovalWorker : public ::testing::Test {
 protected:
  // Each case below calls set_elevation_program with a script in the temporary directory.
  // Resetting it here keeps that script from reaching later tests.
  void TearDown() override { platform::set_elevation_program(std::nullopt); }
  wendrel::testing::TempDir dir_;
};

TEST_F(RemovalWorker, RunsUnlinkElevatedAndReportsTheOutcome) {
  const std::string agent(64, 'e');
  const auto args = dir_ / "args";
  // The fake program writes its arguments into `args` and exits with `code`, so a case can check
  // both whether it ran and what it was given.
  const auto program = [&](int code) {
    return write_script(dir_ / "wendrel",
                        "echo \"$@\" > " + args.string() + "\nexit " + std::to_string(code));
  };
  // An elevation program that simply runs its arguments, so the program runs as if permission had
  // been given.
  const auto runs_it = write_script(dir_ / "elevate", "exec \"$@\"");
  const Json removed{{"type", "enrol"}, {"phase", "done"},
                     {"ok", true},      {"message", "The link was removed from this computer."},
                     {"detail", ""},    {"removed", true}};
  struct Case {
    std::string name;
    std::filesystem::path elevator;
    std::optional<int> program_exit;  // none: the program's path is not known
    std::string agent;
    Json outcome;
    bool ran;
  };
  // Only the first two cases reach the program. A 126 exit from the elevation program, a missing
  // program path, an empty agent id (refused with a quoting error) and a missing elevation program
  // all stop before `args` is written.
  const Case cases[] = {
      {"removed", runs_it, 0, agent, removed, true},
      {"unlink failed", runs_it, 1, agent,
       failed_removal("The link was not removed: Wendrel.exe exit code 1"), true},
      {"prompt dismissed", write_script(dir_ / "dismiss", "exit 126"), 0, agent,
       failed_removal("Administrator permission was not given, so nothing changed."), false},
      {"no program", runs_it, std::nullopt, agent,
       failed_removal("The Wendrel program file was not found. Reinstall Wendrel."), false},
      {"empty agent id", runs_it, 0, "",
       failed_removal("The link was not removed: an argument needs quoting"), false},
      {"no elevation program", dir_ / "missing", 0, agent,
       failed_removal("The link was not removed: No such file or directory (os error 2)"), false},
  };
  for (const auto& c : cases) {
    // Deletes the previous case's file so that `exists(args)` reflects only this case.
    std::filesystem::remove(args);
    platform::set_elevation_program(c.elevator);
    // With no exit code the program_path hook returns nullopt, which produces the "program file
    // was not found" outcome.
    const auto path = c.program_exit ? std::optional(program(*c.program_exit)) : std::nullopt;
    WorkerSystem system;
    system.program_path = [path] { return path; };
    auto events = std::make_shared<testing::RecordingEvents>();
    // The worker runs on this thread, so all three events are posted by the time it returns and
    // can be read at once.
    remove_link_worker(events, c.agent, 0, system);
    const auto posted = events->events();
    ASSERT_EQ(posted.size(), 3u) << c.name;
    EXPECT_EQ(posted[0].value["phase"], "busy") << c.name;
    EXPECT_EQ(posted[1].value, c.outcome) << c.name;
    EXPECT_EQ(posted[2].kind, "ended") << c.name << ": the program is busy until then";
    EXPECT_EQ(std::filesystem::exists(args), c.ran) << c.name;
    if (c.ran) {
      // The program gets exactly two words: "unlink" and the 64-character agent id.
      EXPECT_EQ(read_text(args), "unlink " + agent + "\n");
    }
  }
}

}  // namespace
}  // namespace wendrel::tray
