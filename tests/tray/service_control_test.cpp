/*
 * Tests the service workers and helpers against a FakeServiceManager driven by a ScriptedService
 * and a FakeClock that adds up requested sleeps instead of waiting. system_for wraps a fresh
 * manager, the current clock and the `program_` path in a WorkerSystem. run_fix runs
 * service_action_worker and returns its events, which must be busy, then done, then "refresh". The
 * install cases run the program through an elevation script, as the removal tests do.
 * stop_service_worker instead posts a single "quit" or "modal".
 */
#include "tray/service_control.hpp"

#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/tray/worker_fakes.hpp"

namespace wendrel::tray {
namespace {

using namespace std::chrono_literals;
using platform::SystemError;
using testing::FakeClock;
using testing::FakeServiceManager;
using testing::Posted;
using testing::RecordingEvents;
using testing::ScriptedService;

// A service that is running with process id 77. A default ScriptedService is stopped, as the
// "start a stopped service" and service_pid cases show.
ScriptedService running() {
  ScriptedService s;
  s.state = platform::kServiceRunning;
  s.process_id = 77;
  return s;
}

// Opening fails with "service does not exist", which the workers report as not installed.
ScriptedService not_installed() {
  ScriptedService s;
  s.open_error = platform::kErrorServiceDoesNotExist;
  return s;
}

// Builds a page message of type "fix". The busy phase uses ok false, and the done phase uses ok
// true only on success.
Json fix(std::string phase, bool ok, std::string message) {
  return Json{{"type", "fix"}, {"phase", phase}, {"ok", ok}, {"message", message}};
}

std::string fix_failed(const std::string& text) {
  return "The fix did not complete: " + text;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  // Each call replaces `manager_`, so `calls()` shows only the system built last. The clock is
  // copied in when the system is built, while program_path reads `program_` each time it is
  // called.
  WorkerSystem system_for(ScriptedService script) {
    manager_ = std::make_shared<FakeServiceManager>(std::move(script));
    WorkerSystem system;
    system.services = manager_;
    system.clock = clock_;
    system.program_path = [this]() -> std::optional<std::filesystem::path> { return program_; };
    return system;
  }

  // What the fix worker posts for `action`.
  std::vector<Posted> run_fix(FixAction action, ScriptedService script) {
    auto events = std::make_shared<RecordingEvents>();
    service_action_worker(events, action, 0, system_for(std::move(script)));
    return events->events();
  }

  std::filesystem::path write_script(const std::string& name, const std::string& body) {
    return wendrel::testing::write_script(dir_ / name, body);
  }

  void TearDown() override { platform::set_elevation_program(std::nullopt); }

  wendrel::testing::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeServiceManager> manager_;
  std::optional<std::filesystem::path> program_;
};

TEST_F(ServiceControlTest, StartAndStopFixes) {
  ScriptedService stuck_starting;
  stuck_starting.state_after_start = platform::kServiceStartPending;
  ScriptedService stuck_stopping = running();
  stuck_stopping.state_after_stop = platform::kServiceStopPending;
  ScriptedService disabled;
  disabled.start_error = platform::kErrorServiceDisabled;
  ScriptedService no_manager;
  no_manager.manager_opens = false;
  ScriptedService refused;
  refused.open_error = platform::kErrorAccessDenied;
  ScriptedService query_fails = running();
  query_fails.query_error = platform::kErrorInvalidHandle;
  ScriptedService not_accepting = running();
  not_accepting.stop_error = platform::kErrorServiceCannotAcceptControl;

  struct Case {
    std::string name;
    FixAction action;
    ScriptedService script;
    std::string done;  // empty: "svc.fixed"
    std::chrono::milliseconds slept;
  };
  const Case cases[] = {
      {"start a stopped service", FixAction::Start, {}, "", 0ms},
      {"start a running one", FixAction::Start, running(), "", 0ms},
      {"start one that stays pending", FixAction::Start, stuck_starting,
       fix_failed("the service is still StartPending"), 20s},
      {"start when not installed", FixAction::Start, not_installed(),
       fix_failed("The Wendrel service is not installed."), 0ms},
      {"start a disabled one", FixAction::Start, disabled,
       fix_failed(SystemError{platform::kErrorServiceDisabled}.display()), 0ms},
      {"manager cannot be opened", FixAction::Start, no_manager,
       fix_failed("IO error in winapi call"), 0ms},
      {"service may not be opened", FixAction::Stop, refused,
       fix_failed(SystemError{platform::kErrorAccessDenied}.display()), 0ms},
      {"query fails", FixAction::Start, query_fails,
       fix_failed(SystemError{platform::kErrorInvalidHandle}.display()), 0ms},
      {"stop a running service", FixAction::Stop, running(), "", 0ms},
      {"stop a stopped one", FixAction::Stop, {}, "", 0ms},
      {"stop one that stays stopping", FixAction::Stop, stuck_stopping,
       fix_failed("the service is still StopPending"), 30s},
      {"stop refused by the service", FixAction::Stop, not_accepting,
       fix_failed(SystemError{platform::kErrorServiceCannotAcceptControl}.display()), 0ms},
      {"stop when not installed", FixAction::Stop, not_installed(),
       fix_failed("The Wendrel service is not installed."), 0ms},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh clock before its system is built, so `slept()` covers only this
    // case. Otherwise the sleeps would add up across cases.
    clock_ = std::make_shared<FakeClock>();
    const auto posted = run_fix(c.action, c.script);
    ASSERT_EQ(posted.size(), 3u) << c.name;
    const char* busy =
        c.action == FixAction::Start ? "Starting the service…" : "Stopping the service…";
    EXPECT_EQ(posted[0].value, fix("busy", false, busy)) << c.name;
    EXPECT_EQ(posted[1].value,
              c.done.empty() ? fix("done", true, "Done.") : fix("done", false, c.done))
        << c.name;
    EXPECT_EQ(posted[2].kind, "refresh") << c.name;
    // The first query comes at once; a wait that runs out takes its whole time in 200 ms steps.
    if (c.slept == 0ms) {
      EXPECT_EQ(clock_->slept(), 0ms) << c.name;
    } else {
      // A start that stays pending waits 20 s and a stop waits 30 s, which at 200 ms per step is
      // 100 and 150 sleeps. The upper bound allows one extra step.
      EXPECT_GE(clock_->slept(), c.slept) << c.name;
      EXPECT_LE(clock_->slept(), c.slept + 200ms) << c.name;
    }
  }
}

TEST_F(ServiceControlTest, OpensWithTheRightsOfEachCall) {
  // Each call opens the service with only the rights it needs: start or stop, each combined with
  // query status.
  const auto start_access = std::to_string(platform::kServiceStart | platform::kServiceQueryStatus);
  const auto stop_access = std::to_string(platform::kServiceStop | platform::kServiceQueryStatus);
  // A start opens, starts and queries once, since the service reports running straight away. A
  // stop of a stopped service opens and stops, then waits on no query.
  ASSERT_TRUE(start_service_and_wait(system_for({})));
  EXPECT_EQ(manager_->calls(),
            (std::vector<std::string>{"open " + start_access, "start", "query"}));
  // A stop of a stopped service waits for nothing.
  ASSERT_TRUE(stop_service_and_wait(system_for({})));
  EXPECT_EQ(manager_->calls(), (std::vector<std::string>{"open " + stop_access, "stop"}));
}

TEST_F(ServiceControlTest, ServicePidOnlyOfARunningProcess) {
  ScriptedService pending = running();
  pending.state = platform::kServiceStartPending;
  ScriptedService no_process = running();
  no_process.process_id = 0;
  struct Case {
    ScriptedService script;
    ServiceResult<std::uint32_t> expected;
  };
  // service_pid succeeds only when the state is running and the process id is not zero. Otherwise
  // the message names the state, so running with pid 0 reports "the service is Running". A missing
  // service gives the NotInstalled failure instead of a message.
  const Case cases[] = {
      {running(), 77u},
      {{}, fail(ServiceFailure::Message("the service is Stopped"))},
      {pending, fail(ServiceFailure::Message("the service is StartPending"))},
      {no_process, fail(ServiceFailure::Message("the service is Running"))},
      {not_installed(), fail(ServiceFailure::NotInstalled())},
  };
  for (const auto& c : cases) {
    auto pid = service_pid(system_for(c.script));
    ASSERT_EQ(pid.ok(), c.expected.ok());
    if (pid) {
      EXPECT_EQ(*pid, *c.expected);
    } else {
      EXPECT_EQ(pid.error(), c.expected.error());
    }
  }
}

TEST_F(ServiceControlTest, InstallFixRunsTheProgramElevated) {
  const auto args = dir_ / "args";
  const auto program = [&](int code) {
    return write_script("wendrel",
                        "echo \"$@\" > " + args.string() + "\nexit " + std::to_string(code));
  };
  const auto runs_it = write_script("elevate", "exec \"$@\"");
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> elevator;
    std::optional<int> program_exit;  // none: no program path
    std::string done;
    bool ran;
  };
  // Elevation exits 126 and 127 both mean permission was not given, and the program never runs. A
  // program exit of 1 is reported as "Wendrel.exe exit code 1". A missing program path or
  // elevation program fails before anything runs.
  const Case cases[] = {
      {"installed", runs_it, 0, "", true},
      {"prompt dismissed", write_script("dismiss", "exit 126"), 0,
       fix_failed("Administrator permission was not given, so nothing changed."), false},
      {"authorisation refused", write_script("refuse", "exit 127"), 0,
       fix_failed("Administrator permission was not given, so nothing changed."), false},
      {"install failed", runs_it, 1, fix_failed("Wendrel.exe exit code 1"), true},
      {"no program", runs_it, std::nullopt,
       fix_failed("The Wendrel program file was not found. Reinstall Wendrel."), false},
      {"no elevation program", dir_ / "missing", 0,
       fix_failed("No such file or directory (os error 2)"), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(args);
    platform::set_elevation_program(c.elevator);
    // Set before run_fix, so the program_path hook that system_for installs returns this case's
    // program.
    program_ = c.program_exit ? std::optional(program(*c.program_exit)) : std::nullopt;
    const auto posted = run_fix(FixAction::Install, {});
    ASSERT_EQ(posted.size(), 3u) << c.name;
    EXPECT_EQ(posted[0].value, fix("busy", false, "Waiting for administrator permission…"));
    EXPECT_EQ(posted[1].value,
              c.done.empty() ? fix("done", true, "Done.") : fix("done", false, c.done))
        << c.name;
    EXPECT_EQ(posted[2].kind, "refresh");
    EXPECT_EQ(std::filesystem::exists(args), c.ran) << c.name;
    if (c.ran) {
      // The install is asked to start the service as well.
      EXPECT_EQ(wendrel::testing::read_text(args), "install --start\n");
    }
  }
}

TEST_F(ServiceControlTest, StopAndQuit) {
  ScriptedService refuses = running();
  refuses.stop_error = platform::kErrorServiceCannotAcceptControl;
  struct Case {
    std::string name;
    ScriptedService script;
    std::string kind;
  };
  // The stop works, the service is already stopped, or it is not installed: each of these posts
  // "quit". Only a stop the service refuses posts a modal instead.
  const Case cases[] = {
      {"running", running(), "quit"},
      {"stopped", {}, "quit"},
      {"not installed", not_installed(), "quit"},
      {"stop refused", refuses, "modal"},
  };
  for (const auto& c : cases) {
    auto events = std::make_shared<RecordingEvents>();
    stop_service_worker(events, 0, system_for(c.script));
    const auto posted = events->events();
    ASSERT_EQ(posted.size(), 1u) << c.name;
    EXPECT_EQ(posted[0].kind, c.kind) << c.name;
    if (c.kind == "modal") {
      EXPECT_EQ(
          posted[0].value,
          (Json{{"type", "modal"},
                {"id", "notice"},
                {"title", "Wendrel"},
                {"text", "The service could not be stopped: " +
                             SystemError{platform::kErrorServiceCannotAcceptControl}.display()},
                {"ok", "OK"}}));
      // The notice offers only an OK button, with no cancel.
      EXPECT_FALSE(posted[0].value.contains("cancel"));
    }
  }
}

TEST_F(ServiceControlTest, WorkerEndsWhenTheEventLoopHasEnded) {
  auto events = std::make_shared<RecordingEvents>();
  // Ends the loop first, so the worker's busy message cannot be posted. The worker returns before
  // it opens the service, which leaves the manager with no calls.
  events->end_loop();
  service_action_worker(events, FixAction::Start, 0, system_for({}));
  // Nothing was started: the busy message could not be posted.
  EXPECT_TRUE(manager_->calls().empty());
}

}  // namespace
}  // namespace wendrel::tray
