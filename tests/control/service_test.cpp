/*
 * Tests of the agent's service layer, from unit level up to a live service manager. The early
 * tests cover how a service-manager error is wrapped, how each control code is answered and fires
 * the armed stop slot, the status records, the runner and its end, and the checks on where the
 * program may run from. The ProgramPlace and ManagedService fixtures point WENDREL_SYSTEM_ROOT,
 * and ManagedService also WENDREL_SCM_SOCKET, into a temporary folder, so code under test finds
 * its paths and its manager there. ManagedService starts its own wendrel-scmd child and drives the
 * service through library calls and through the installed program's command line. Tests that need
 * root skip themselves otherwise.
 */
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/service/install.hpp"
#include "control/service/service_control.hpp"
#include "control/service/service_main.hpp"
#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "platform/service_manager.hpp"
#include "platform/texts.hpp"
#include "runtime/run.hpp"
#include "runtime/state_dir.hpp"
#include "support/log.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/program_copy.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/service_account.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// Prefix of every refusal from check_no_link_below, both for a link found on the way up and for a
// path it cannot look at (the "no program" case below).
constexpr std::string_view kBelowLink = "refusing to register a service below a link: ";

using testing::ScopedEnv;

// This platform's words for a failed call into the service manager and for opening it: they name
// what is there, no Windows tool.
const std::string kCallFailed(platform::service_call_failed());
// Both texts come from the platform layer and are pinned to literal strings in the first test, so
// later expectations built from them stay exact.
const std::string kOpenManager(platform::open_service_manager_context());

// Collapses a Result<void> into one string so success and failure compare with a single EXPECT_EQ;
// success reads "(success)" and a failure reads its full display text.
std::string error_text(const Result<void>& r) {
  return r ? std::string("(success)") : r.error().display();
}

// ---- The service-manager error ----------------------------------------------------------------

TEST(ServiceError, CarriesTheSystemsMessageAndNumberUnderItsOwnText) {
  // service_error keeps the fixed call-failed text as its message, appends the system's own text
  // and code only in display(), and maps access-denied to PermissionDenied and a missing service
  // to NotFound.
  const Error denied = service_error(platform::SystemError{platform::kErrorAccessDenied});
  EXPECT_EQ(kCallFailed, "the call to the service manager wendrel-scmd failed");
  EXPECT_EQ(kOpenManager, "open the service manager");
  EXPECT_EQ(denied.message(), kCallFailed);
  EXPECT_EQ(denied.display(), kCallFailed + ": Access is denied. (os error 5)");
  EXPECT_EQ(denied.kind(), ErrorKind::PermissionDenied);

  const Error missing = service_error(platform::SystemError{platform::kErrorServiceDoesNotExist});
  EXPECT_EQ(
      missing.display(),
      kCallFailed + ": " + platform::SystemError{platform::kErrorServiceDoesNotExist}.display());
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
}

// ---- The control handler ----------------------------------------------------------------------

TEST(ServiceControlHandler, AnswersEachControlAsTheManagerExpects) {
  // One row per control code: the code sent, the value the handler must return, and whether the
  // armed stop signal must fire.
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool fires;
  };
  const Case cases[] = {
      {1, 0, true},             // STOP
      {5, 0, true},             // SHUTDOWN
      {4, 0, false},            // INTERROGATE
      {2, 120, false},          // PAUSE
      {3, 120, false},          // CONTINUE
      {0x40, 120, false},       // PARAMCHANGE
      {0, 120, false},          // not a control
      {0xffffffff, 120, false}  // cannot be decoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // Each row arms a fresh stop slot; a firing control leaves it disarmed, any other control
    // leaves it armed, which the next line of checks pins down.
    const StopSignal stop = testing::arm_stop_slot();
    EXPECT_EQ(service_control_handler(c.control), c.answer);
    EXPECT_EQ(stop.fired(), c.fires);
    EXPECT_EQ(testing::stop_slot_armed(), !c.fires);
  }
}

// After the first STOP has fired and emptied the slot, later controls still get kNoError but have
// nothing to fire, so a repeated STOP or a SHUTDOWN cannot fire the signal twice.
TEST(ServiceControlHandler, StopsOnceAndStillAnswersAfterwards) {
  const StopSignal stop = testing::arm_stop_slot();
  EXPECT_EQ(service_control_handler(platform::kControlStop), platform::kNoError);
  EXPECT_TRUE(stop.fired());
  EXPECT_FALSE(testing::stop_slot_armed());
  // A stop still in progress: INTERROGATE, a second STOP and SHUTDOWN find nothing to fire.
  EXPECT_EQ(service_control_handler(platform::kControlInterrogate), platform::kNoError);
  EXPECT_EQ(service_control_handler(platform::kControlStop), platform::kNoError);
  EXPECT_EQ(service_control_handler(platform::kControlShutdown), platform::kNoError);
  EXPECT_FALSE(testing::stop_slot_armed());
}

TEST(ServiceStatusReports, MatchTheManagersRecordLayout) {
  // state, type, controls accepted, exit code, service exit code, checkpoint, wait hint
  EXPECT_EQ(running_status(), (platform::ServiceStatus{0x10, 4, 5, 0, 0, 0, 0}));
  EXPECT_EQ(stopped_status(0), (platform::ServiceStatus{0x10, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stopped_status(1), (platform::ServiceStatus{0x10, 1, 0, 1, 0, 0, 0}));
}

// ---- The service's runner and its end ---------------------------------------------------------

// Runs `run_service_runner` on its own thread.
std::future<Result<AgentOutcome>> start_runner(const StateDir& dir, NoticeReceiver notices,
                                               StopSignal stop) {
  // The receiver is moved into a shared_ptr owned by the lambda and moved out again when the task
  // runs on its thread. The thread is detached, so the returned future is the only link back; a
  // runner that never ends makes the caller's bounded wait fail instead of blocking.
  std::packaged_task<Result<AgentOutcome>()> task(
      [dir, receiver = std::make_shared<NoticeReceiver>(std::move(notices)), stop] {
        return run_service_runner(dir, std::move(*receiver), stop);
      });
  auto result = task.get_future();
  std::thread(std::move(task)).detach();
  return result;
}

TEST(ServiceRunner, AStopRightAfterTheStartEndsItWithSuccess) {
  // Skipped without root.
  if (!platform::is_elevated()) GTEST_SKIP() << "needs root";
  TempDir tmp;
  const StateDir dir{tmp / "ProgramData" / "Wendrel", false};
  NoticeQueue queue = notice_queue();
  log::Capture capture;

  // The stop signal armed here goes to the runner and is fired at once by the STOP below, so the
  // stop may arrive before the runner has done any work; it must still end with Stopped.
  auto running = start_runner(dir, std::move(queue.receiver), testing::arm_stop_slot());
  EXPECT_EQ(service_control_handler(platform::kControlStop), platform::kNoError);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  const Result<AgentOutcome> end = running.get();
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, AgentOutcome::Stopped);
  // The runner created the state folder before it returned.
  EXPECT_TRUE(fs::is_directory(dir.path));

  // log_service_end turns a Stopped outcome into exit code 0 and logs an info line as its last
  // event.
  EXPECT_EQ(log_service_end(end), 0u);
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().target, "wendrel_agent::run");
  EXPECT_EQ(events.back().level, spdlog::level::info);
  EXPECT_EQ(events.back().text, "wendrel-agent stopped exit=Stopped");
}

TEST(ServiceRunner, AStateFolderThatCannotBeCreatedFailsTheService) {
  TempDir tmp;
  // A regular file where a folder is needed makes creating tmp/file/Wendrel fail with "Not a
  // directory".
  write_text(tmp / "file", "not a folder");
  const StateDir dir{tmp / "file" / "Wendrel", false};
  NoticeQueue queue = notice_queue();
  // A default StopSignal that is never fired; the runner must fail on the folder before it waits
  // for a stop.
  StopSignal stop;
  log::Capture capture;

  const Result<AgentOutcome> end = run_service_runner(dir, std::move(queue.receiver), stop);
  ASSERT_FALSE(end);
  const std::string expected = "create " + dir.path.string() + ": Not a directory";
  EXPECT_EQ(end.error().display(), expected);

  // An error outcome gives exit code 1 and exactly one error event that carries the runner's error
  // text after "service failed: ".
  EXPECT_EQ(log_service_end(end), 1u);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "wendrel_agent::service::windows");
  EXPECT_EQ(events[0].level, spdlog::level::err);
  EXPECT_EQ(events[0].text, "service failed: " + expected);
}

TEST(ServiceCommand, RefusesAProcessTheManagerDidNotStart) {
  // This process was not started by the manager, so connecting the dispatcher fails with the
  // failed-controller-connect error, under a prefix saying who the command is for.
  const Result<void> r = run_service_command();
  EXPECT_EQ(
      error_text(r),
      "start the service dispatcher (this command is for the service manager): " + kCallFailed +
          ": " + platform::SystemError{platform::kErrorFailedServiceControllerConnect}.display());
}

// ---- Where the service may run from -----------------------------------------------------------

// A Program Files folder of its own below a temporary system root.
class ProgramPlace : public ::testing::Test {
 protected:
  // expected_ is where expected_program_path must land under the temporary root. system_root_ is
  // initialised at construction, before SetUp, so it builds the root path from tmp_ directly; tmp_
  // is declared first and so exists by then.
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / "opt");
    expected_ = root_ / "opt" / "Wendrel" / "wendrel";
  }

  // Puts a program file at `path`, making its folder.
  static void program_at(const fs::path& path) {
    // Only the file's existence matters to the checks; its contents are a bare shell header.
    fs::create_directories(path.parent_path());
    write_text(path, "#!/bin/sh\n");
  }

  TempDir tmp_;
  fs::path root_;
  fs::path expected_;
  ScopedEnv system_root_{"WENDREL_SYSTEM_ROOT", (tmp_.path() / "root").c_str()};
};

TEST_F(ProgramPlace, TheExpectedProgramLiesInItsFolderUnderProgramFiles) {
  auto expected = expected_program_path();
  ASSERT_TRUE(expected) << expected.error().display();
  EXPECT_EQ(*expected, expected_);
  // The command line quotes the program path and adds the service argument, e.g.
  // /t/root/opt/Wendrel/wendrel gives "\"/t/root/opt/Wendrel/wendrel\" service", the binary path
  // the registration test expects.
  EXPECT_EQ(service_command_line(*expected), "\"" + expected_.string() + "\" service");
}

TEST_F(ProgramPlace, LinkCheckRefusesEveryLinkOnTheWayUp) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;  // empty: passes
  };
  // Each case plants one layout; a link at the program file, its folder or the opt folder is
  // refused by naming that link itself, and a missing program is refused with the "look at" text
  // and the system's message.
  const std::vector<Case> cases = {
      {"plain", [&] { program_at(expected_); }, ""},
      {"folder is a link",
       [&] {
         program_at(elsewhere / "wendrel");
         fs::create_directory_symlink(elsewhere, root_ / "opt" / "Wendrel");
       },
       std::string(kBelowLink) + (root_ / "opt" / "Wendrel").string() + " is a link or junction"},
      {"program is a link",
       [&] {
         program_at(elsewhere / "wendrel");
         fs::create_directories(expected_.parent_path());
         fs::create_symlink(elsewhere / "wendrel", expected_);
       },
       std::string(kBelowLink) + expected_.string() + " is a link or junction"},
      {"Program Files is a link",
       [&] {
         program_at(elsewhere / "Wendrel" / "wendrel");
         fs::remove(root_ / "opt");
         fs::create_directory_symlink(elsewhere, root_ / "opt");
       },
       std::string(kBelowLink) + (root_ / "opt").string() + " is a link or junction"},
      {"no program", [] {},
       std::string(kBelowLink) + "look at " + expected_.string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from an empty opt folder under the root, since plants such as
    // "Program Files is a link" replace opt and others leave files in elsewhere.
    fs::remove_all(elsewhere);
    fs::remove_all(root_);
    fs::create_directories(root_ / "opt");
    c.plant();
    const Result<void> checked = check_no_link_below(expected_);
    EXPECT_EQ(error_text(checked), c.error.empty() ? "(success)" : c.error);
  }
}

TEST_F(ProgramPlace, InstallRefusesAProgramFolderThatIsALink) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  program_at(elsewhere / "wendrel");
  // The linked program folder is refused before anything is printed, so out stays empty.
  fs::create_directory_symlink(elsewhere, root_ / "opt" / "Wendrel");
  std::ostringstream out;
  EXPECT_EQ(
      error_text(install_service(false, out)),
      std::string(kBelowLink) + (root_ / "opt" / "Wendrel").string() + " is a link or junction");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProgramPlace, LocationCheckAcceptsOnlyTheInstalledCopy) {
  program_at(expected_);
  const fs::path links = tmp_.path() / "links";
  fs::create_directories(links);
  const fs::path copy = tmp_.path() / "copy" / "wendrel";
  program_at(copy);
  // Two links to the same installed file: one differs only in letter case and is accepted, the
  // other has another name and is refused.
  fs::create_symlink(expected_, links / "WenDrel");
  fs::create_symlink(expected_, links / "wendrel-old");

  struct Case {
    fs::path running;
    bool passes;
  };
  const Case cases[] = {
      {expected_, true},
      {links / "WenDrel", true},  // the installed file under a name in other letter case
      {copy, false},              // a copy outside Program Files
      {links / "wendrel-old", false},
      {tmp_.path() / "gone" / "wendrel", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running);
    const Result<void> checked = check_program_location(c.running, expected_);
    // The refusal names both the expected place and the path actually run.
    const std::string refusal = "Wendrel runs as a service only from " + expected_.string() +
                                "; run the Wendrel installer (this copy is " + c.running.string() +
                                ")";
    EXPECT_EQ(error_text(checked), c.passes ? "(success)" : refusal);
  }

  // Nothing installed at the expected place: even the file named like it does not pass.
  fs::remove(expected_);
  EXPECT_FALSE(check_program_location(expected_, expected_));
}

TEST_F(ProgramPlace, InstallFromAnotherCopyNamesBothPaths) {
  program_at(expected_);
  // install_service(true, ...) checks the running executable, here the test binary, against the
  // expected place, so the refusal names the test binary's own path.
  auto self = platform::current_executable_path();
  ASSERT_TRUE(self) << self.error().display();
  std::ostringstream out;
  EXPECT_EQ(error_text(install_service(true, out)),
            "Wendrel runs as a service only from " + expected_.string() +
                "; run the Wendrel installer (this copy is " + self->string() + ")");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ProgramPlace, InstallWithoutTheManagerSecuresTheFolderThenCannotOpenTheManager) {
  if (!platform::is_elevated()) GTEST_SKIP() << "securing the state folder needs root";
  // Clears any account learned earlier in this process, so the install falls back to the current
  // account.
  platform::set_service_account(std::nullopt);
  program_at(expected_);
  fs::create_directories(root_ / "var" / "lib");
  // The socket names a file that does not exist, so opening the manager fails with the
  // server-unavailable error and the hint to start the manager is appended after "; ".
  const ScopedEnv socket("WENDREL_SCM_SOCKET", (tmp_.path() / "no-manager.sock").c_str());
  std::ostringstream out;
  EXPECT_EQ(error_text(install_service_from(expected_, false, out)),
            kOpenManager + ": " + kCallFailed + ": " +
                platform::SystemError{platform::kErrorServerUnavailable}.display() + "; " +
                std::string(kStartTheServiceManager));
  EXPECT_EQ(out.str(), "");
  // Nobody told it the service's account: the folder was secured for the current one.
  EXPECT_EQ(platform::service_account(), (platform::Account{0, 0}));
  // The test runs as root, so the state folder ends up owned by 0:0 with mode 0755 even though
  // opening the manager failed afterwards.
  EXPECT_EQ(testing::owner_of(root_ / "var" / "lib" / "Wendrel"), (testing::Owner{0, 0, 0755}));
}

// ---- Without a service manager ------------------------------------------------------------------

TEST(ServiceCommandsWithoutManager, FailToOpenTheManager) {
  TempDir tmp;
  ScopedEnv socket("WENDREL_SCM_SOCKET", (tmp / "no-manager.sock").c_str());
  // The full text of the server-unavailable error with the start-the-manager hint, spelled out
  // literally so its wording is pinned.
  const std::string unavailable =
      kOpenManager + ": " + kCallFailed +
      ": The RPC server "
      "is unavailable. (os error 1722); the service manager wendrel-scmd is not running; start "
      "it as root: `systemctl start wendrel-scmd` where scripts/install.sh set it up, else "
      "`wendrel-scmd &`";
  std::ostringstream out;
  EXPECT_EQ(error_text(start_service_command()), unavailable);
  EXPECT_EQ(error_text(stop_service()), unavailable);
  // uninstall_service takes a wait function; a no-op keeps the test from sleeping, and the failure
  // comes before anything is printed.
  EXPECT_EQ(error_text(uninstall_service(out, [](std::chrono::milliseconds) {})), unavailable);
  EXPECT_EQ(out.str(), "");
}

// ---- With the service manager
// ---------------------------------------------------------------------

constexpr std::string_view kSecurity =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)";
constexpr std::string_view kInstalledLine =
    "Service Wendrel installed (auto-start, LocalService). Enrol, then run `wendrel start`.\n";
constexpr std::string_view kRemovedLine =
    "Service removed. The state directory was left in place.\n";
// Used by wendrel() as both the uid and the gid of a child run as an ordinary user.
constexpr std::uint32_t kNobody = 65534;

// Polls every 10 ms until the bound (20 s by default), then checks once more after the deadline so
// a condition that became true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A normal exit with `code`, the optional second member left empty, in the form wait_exit results
// are compared with.
testing::ExitStatus exited(int code) {
  return testing::ExitStatus{code, std::nullopt};
}

// The error text every command gives when no Wendrel service is registered.
std::string missing_service() {
  return kCallFailed + ": " + platform::SystemError{platform::kErrorServiceDoesNotExist}.display();
}

// A service manager of its own (a wendrel-scmd child on a store and socket in a temporary
// folder), a system root whose Program Files holds the built program at the service's place, and
// the manager's LOCAL SERVICE account, this test process's own (made by the manager, removed after
// the test).
class ManagedService : public ::testing::Test {
 protected:
  // Skipped without root, because the manager child and the account it makes need it.
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "the service manager runs as root";
    // The service's account must reach the program and the system root.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    root_ = tmp_ / "root";
    program_ = root_ / "opt" / "Wendrel" / "wendrel";
    state_dir_ = root_ / "var" / "lib" / "Wendrel";
    fs::create_directories(root_ / "var" / "lib");
    // Copies the built program to the service's place under the temporary root.
    testing::place_program(WENDREL_PROGRAM_PATH, program_);

    // The variables live in env_ so they stay set for the whole test and are restored when the
    // fixture is destroyed.
    env_.push_back(std::make_unique<ScopedEnv>("WENDREL_SYSTEM_ROOT", root_.c_str()));
    env_.push_back(std::make_unique<ScopedEnv>("WENDREL_SCM_SOCKET", (tmp_ / "scm.sock").c_str()));

    testing::ChildOptions options;
    options.program = WENDREL_SCMD_PATH;
    // The manager keeps its store, socket and service log in the temporary folder and makes
    // service_user_'s account as its service account.
    options.args = {"--root",         (tmp_ / "store").string(),
                    "--socket",       (tmp_ / "scm.sock").string(),
                    "--service-user", service_user_.name(),
                    "--service-log",  (tmp_ / "services.log").string()};
    auto started = testing::ChildProcess::start(options);
    ASSERT_TRUE(started) << started.error().display();
    daemon_ = std::move(started).value();
    // Waits until the manager answers, fails with anything but server-unavailable, or has exited;
    // the next line then tells an early exit apart and prints its stderr.
    ASSERT_TRUE(eventually([&] {
      auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
      return manager || manager.error().code != platform::kErrorServerUnavailable ||
             daemon_->exit_status().has_value();
    }));
    ASSERT_FALSE(daemon_->exit_status()) << daemon_->output(testing::Stream::Err);
    // The account exists only once the manager has made it; its uid and gid become account_, which
    // install() and the ownership checks compare against.
    const auto made = service_user_.entry();
    ASSERT_TRUE(made) << daemon_->output(testing::Stream::Err);
    account_ = platform::Account{made->pw_uid, made->pw_gid};
  }

  // Clears the service account this process learned, so the next test does not inherit it, then
  // ends the manager and, if the test failed, prints its stderr and the services' log.
  void TearDown() override {
    platform::set_service_account(std::nullopt);
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_TRUE(daemon_->wait_exit(30s)) << "the service manager did not end";
      if (HasFailure()) {
        std::cerr << "--- service manager ---\n"
                  << daemon_->output(testing::Stream::Err) << "--- services ---\n"
                  << testing::read_text(tmp_ / "services.log");
      }
    }
  }

  // Installs the service from its place in this process, which learns the manager's LOCAL
  // SERVICE account from the manager on the way.
  void install() {
    std::ostringstream out;
    // Installs with start=false; the install must print exactly kInstalledLine and leave the
    // manager's account recorded in this process.
    const Result<void> installed = install_service_from(program_, false, out);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(out.str(), kInstalledLine);
    EXPECT_EQ(platform::service_account(), account_);
  }

  // The default access covers every query and change the tests make. Failures are reported with
  // EXPECT_TRUE because ASSERT cannot return from a function that returns a value.
  platform::ServiceHandle service(std::uint32_t access = platform::kServiceQueryConfig |
                                                         platform::kServiceChangeConfig |
                                                         platform::kServiceQueryStatus |
                                                         platform::kServiceStart |
                                                         platform::kServiceWriteDac |
                                                         platform::kServiceReadControl) {
    auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
    EXPECT_TRUE(manager) << manager.error().display();
    auto opened = manager->open_service("Wendrel", access);
    EXPECT_TRUE(opened) << opened.error().display();
    return std::move(opened).value();
  }

  // Waits until the service's state is `state` and returns its last status.
  std::optional<platform::ServiceStatus> wait_state(std::uint32_t state) {
    std::optional<platform::ServiceStatus> last;
    const platform::ServiceHandle handle = service(platform::kServiceQueryStatus);
    // The result of eventually is ignored: wait_state returns the last status it could read even
    // if the state never matched, or nothing if no query succeeded, so callers check current_state
    // themselves.
    eventually([&] {
      auto status = handle.query_status();
      if (!status) return false;
      last = *status;
      return status->current_state == state;
    });
    return last;
  }

  // Runs the installed program with `args` (as `uid` when given) and waits for its end.
  struct Run {
    std::optional<testing::ExitStatus> status;
    std::string out;
    std::string err;
  };
  // With a uid given, the child runs with that number as both uid and gid. A child that cannot be
  // started gives an empty Run whose status is nothing; otherwise it waits up to 60 s and keeps
  // both outputs.
  Run wendrel(std::vector<std::string> args, std::optional<std::uint32_t> uid = std::nullopt) {
    testing::ChildOptions options;
    options.program = program_;
    options.args = std::move(args);
    if (uid) {
      options.uid = *uid;
      options.gid = *uid;
    }
    auto started = testing::ChildProcess::start(options);
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return {};
    Run run;
    run.status = (*started)->wait_exit(60s);
    run.out = (*started)->output(testing::Stream::Out);
    run.err = (*started)->output(testing::Stream::Err);
    return run;
  }

  TempDir tmp_;
  fs::path root_;
  fs::path program_;
  fs::path state_dir_;
  testing::TestServiceAccount service_user_;
  platform::Account account_;
  // Members are destroyed in reverse order: daemon_ first, then env_ restores the variables, then
  // the account and tmp_.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<testing::ChildProcess> daemon_;
};

TEST_F(ManagedService, InstallRegistersTheServiceAndASecondInstallRestoresIt) {
  install();
  // The state folder was made safe for the service's account first.
  EXPECT_EQ(testing::owner_of(state_dir_), (testing::Owner{0, account_.gid, 0775}));

  // Checks every part of the registration the install sets; it is run again after the tampering
  // below to show a second install restores each part.
  const auto expect_registration = [&](const platform::ServiceHandle& handle) {
    auto config = handle.query_config();
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->service_type, 0x10u);
    EXPECT_EQ(config->start_type, 2u);
    EXPECT_EQ(config->error_control, 1u);
    EXPECT_EQ(config->binary_path, "\"" + program_.string() + "\" service");
    EXPECT_EQ(config->account, "NT AUTHORITY\\LocalService");
    EXPECT_EQ(config->display_name, "Wendrel agent");
    auto description = handle.query_description();
    ASSERT_TRUE(description);
    EXPECT_EQ(*description, "NAT-traversal tunnels for Kavro Connection Manager");
    auto actions = handle.query_failure_actions();
    ASSERT_TRUE(actions);
    using platform::FailureActionType;
    EXPECT_EQ(*actions, (platform::FailureActions{86400,
                                                  {{FailureActionType::Restart, 5000},
                                                   {FailureActionType::Restart, 30000},
                                                   {FailureActionType::Restart, 60000}}}));
    auto non_crash = handle.query_failure_actions_on_non_crash();
    ASSERT_TRUE(non_crash);
    EXPECT_TRUE(*non_crash);
    auto security = handle.query_security();
    ASSERT_TRUE(security);
    EXPECT_EQ(*security, kSecurity);
  };
  const platform::ServiceHandle handle = service();
  expect_registration(handle);

  // Someone changes everything; installing again puts it all back.
  platform::ServiceConfig changed;
  // Every field the install writes is changed, including failure actions and security, so the
  // second install must rewrite each of them.
  changed.start_type = platform::kServiceDemandStart;
  changed.binary_path = "/bin/true";
  changed.account = "LocalSystem";
  changed.display_name = "Other";
  ASSERT_TRUE(handle.change_config(changed));
  ASSERT_TRUE(handle.set_description("other"));
  ASSERT_TRUE(handle.set_failure_actions(platform::FailureActions{}));
  ASSERT_TRUE(handle.set_failure_actions_on_non_crash(false));
  ASSERT_TRUE(handle.set_security("D:(A;;GA;;;SY)"));
  install();
  expect_registration(handle);
}

TEST_F(ManagedService, CommandsOnAStoppedOrMissingService) {
  std::ostringstream out;
  // Nothing registered: the manager's error, nothing printed.
  EXPECT_EQ(error_text(uninstall_service(out, [](std::chrono::milliseconds) {})),
            missing_service());
  EXPECT_EQ(error_text(start_service_command()), missing_service());
  EXPECT_EQ(error_text(stop_service()), missing_service());
  EXPECT_EQ(out.str(), "");

  install();
  // Stopping a service that does not run is no error.
  EXPECT_EQ(error_text(stop_service()), "(success)");
  EXPECT_EQ(error_text(uninstall_service(out, [](std::chrono::milliseconds) {})), "(success)");
  EXPECT_EQ(out.str(), kRemovedLine);
  EXPECT_TRUE(fs::is_directory(state_dir_));
  // After removal, stop gets the missing-service error again.
  EXPECT_EQ(error_text(stop_service()), missing_service());
}

TEST_F(ManagedService, TheServiceRunsLogsAndStops) {
  install();
  // Created before the start so that the run writes wendrel-agent.log, which is read below.
  testing::write_text(state_dir_ / "logging-on", "");
  ASSERT_EQ(error_text(start_service_command()), "(success)");
  const auto running = wait_state(platform::kServiceRunning);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->current_state, platform::kServiceRunning);
  EXPECT_EQ(running->controls_accepted, platform::kAcceptStop | platform::kAcceptShutdown);
  // A second start finds it running.
  EXPECT_EQ(error_text(start_service_command()),
            "start the service: " + kCallFailed + ": " +
                platform::SystemError{platform::kErrorServiceAlreadyRunning}.display());

  ASSERT_EQ(error_text(stop_service()), "(success)");
  const auto stopped = wait_state(platform::kServiceStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->current_state, platform::kServiceStopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);

  const std::string log = testing::read_text(state_dir_ / "wendrel-agent.log");
  // The log must hold the start line naming the state folder and the stop line; the service's own
  // files must belong to its account.
  EXPECT_NE(log.find(" INFO wendrel-agent service starting version=0.1.21 state_dir=" +
                     state_dir_.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" INFO wendrel-agent stopped exit=Stopped\n"), std::string::npos) << log;
  // Its files belong to the service's account, reachable through the state folder's group.
  EXPECT_EQ(testing::owner_of(state_dir_ / "wendrel-agent.log").uid, account_.uid);
}

TEST_F(ManagedService, AServiceThatEndsWithAnErrorIsRestarted) {
  install();
  // Quick restarts for the test; the installed delays are checked above.
  const platform::ServiceHandle handle = service();
  using platform::FailureActionType;
  // Short 100 ms restart delays so the test does not wait out the installed ones.
  ASSERT_TRUE(handle.set_failure_actions(platform::FailureActions{
      86400, {{FailureActionType::Restart, 100}, {FailureActionType::Restart, 100}}}));
  // Without its state folder, which its account cannot create, the service fails (exit code 1).
  fs::remove_all(state_dir_);
  ASSERT_EQ(error_text(start_service_command()), "(success)");
  ASSERT_TRUE(daemon_->wait_for_output(
      testing::Stream::Err, "service reported stopped service=Wendrel exit_code=1", 20s));
  ASSERT_TRUE(daemon_->wait_for_output(
      testing::Stream::Err, "service restart scheduled service=Wendrel failures=1", 20s));

  // Once the folder is back, a restart runs. A run that logs its start set up logging after the
  // folder was back, so it gets past the folder; a failing run may report RUNNING for a moment.
  ASSERT_TRUE(secure_state_dir(StateDir{state_dir_, false}));
  testing::write_text(state_dir_ / "logging-on", "");
  // Waiting for the start line first means the RUNNING state seen next belongs to a run that got
  // past the folder, not to a failing run briefly reporting RUNNING.
  ASSERT_TRUE(eventually([&] {
    return testing::read_text(state_dir_ / "wendrel-agent.log")
               .find("wendrel-agent service starting") != std::string::npos;
  }));
  const auto running = wait_state(platform::kServiceRunning);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->current_state, platform::kServiceRunning);
  ASSERT_EQ(error_text(stop_service()), "(success)");
  const auto stopped = wait_state(platform::kServiceStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->win32_exit_code, 0u);
}

// Whether anything at or below `top` is the account's or reached through its group.
std::vector<std::string> granted_to(const fs::path& top, const platform::Account& account) {
  std::vector<std::string> found;
  const auto look = [&](const fs::path& path) {
    const testing::Owner owner = testing::owner_of(path);
    if (owner.uid == account.uid || (owner.gid == account.gid && (owner.mode & 070) != 0)) {
      std::ostringstream line;
      line << path.string() << " " << owner;
      found.push_back(line.str());
    }
  };
  look(top);
  for (const auto& entry : fs::recursive_directory_iterator(top))
    look(entry.path());
  return found;
}

TEST_F(ManagedService, TheCommandLineInstallsStartsStopsAndRemovesTheService) {
  // A link's key, given to the service's account to read by the install.
  const fs::path key = state_dir_ / "links" / std::string(64, 'a') / "agent.key";
  fs::create_directories(key.parent_path());
  testing::write_text(key, std::string(32, 'k'));
  // One command installs and starts; the service must reach RUNNING and write status.json as its
  // own account.
  Run run = wendrel({"install", "--start"});
  EXPECT_EQ(run.status, exited(0)) << run.err;
  EXPECT_EQ(run.out, kInstalledLine);
  auto status = wait_state(platform::kServiceRunning);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->current_state, platform::kServiceRunning);
  // The command asked the manager for its LOCAL SERVICE account before it secured the state
  // folder, so the service, running as that account, writes its status there.
  EXPECT_EQ(testing::owner_of(state_dir_), (testing::Owner{0, account_.gid, 0775}));
  ASSERT_TRUE(eventually([&] { return fs::exists(state_dir_ / "status.json"); }))
      << testing::read_text(tmp_ / "services.log");
  EXPECT_EQ(testing::owner_of(state_dir_ / "status.json").uid, account_.uid);

  // Installing with start again while it runs: the failed start is ignored.
  run = wendrel({"install", "--start"});
  EXPECT_EQ(run.status, exited(0)) << run.err;
  EXPECT_EQ(run.out, kInstalledLine);

  // Two stop and start rounds by command line, each silent and exiting 0, so stopping and starting
  // repeat cleanly.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run = wendrel({"stop"});
    EXPECT_EQ(run.status, exited(0)) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    status = wait_state(platform::kServiceStopped);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->current_state, platform::kServiceStopped);
    EXPECT_EQ(status->win32_exit_code, 0u);

    run = wendrel({"start"});
    EXPECT_EQ(run.status, exited(0)) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    status = wait_state(platform::kServiceRunning);
    ASSERT_TRUE(status);
    ASSERT_EQ(status->current_state, platform::kServiceRunning);
  }

  // While installed the key is root's, readable by the service's group (0640).
  EXPECT_EQ(testing::owner_of(key), (testing::Owner{0, account_.gid, 0640}));
  const fs::path pipe_folder = root_ / "var" / "lib" / "Wendrel-pipe";
  ASSERT_TRUE(eventually([&] { return fs::exists(pipe_folder / "Wendrel-service"); }));

  // Removing a running service stops it first, and leaves nothing its account could use once its
  // ids are given out again.
  run = wendrel({"uninstall"});
  EXPECT_EQ(run.status, exited(0)) << run.err;
  EXPECT_EQ(run.out, kRemovedLine);
  EXPECT_EQ(granted_to(state_dir_, account_), std::vector<std::string>());
  EXPECT_EQ(testing::owner_of(key), (testing::Owner{0, 0, 0600}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe_folder)));
  auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
  ASSERT_TRUE(manager);
  auto gone = manager->open_service("Wendrel", platform::kServiceQueryStatus);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, platform::kErrorServiceDoesNotExist);
  EXPECT_TRUE(fs::is_directory(state_dir_));

  // Stopping what is not there any more is the manager's error.
  run = wendrel({"stop"});
  // A failing command exits 1 and prints "error: " with the error's display text on stderr.
  EXPECT_EQ(run.status, exited(1));
  EXPECT_EQ(run.err, "error: " + missing_service() + "\n");
}

// The install script starts a manager unless one answers at the socket the agent will use: a
// manager running elsewhere (here the test's own, at another socket) does not count.
TEST_F(ManagedService, TheInstallScriptLooksForTheManagerAtTheAgentsSocket) {
  // The test's manager listens at scm.sock, so scm_answers succeeds there and fails at other.sock,
  // where nothing listens.
  const struct {
    fs::path socket;
    int exit_code;
  } cases[] = {{tmp_ / "scm.sock", 0}, {tmp_ / "other.sock", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.socket.string());
    testing::ChildOptions options;
    options.program = "bash";
    // Runs the script's function from the source folder with the socket and the sc tool's path
    // given in its environment.
    options.args = {"-c", "source scripts/service-manager.sh && scm_answers"};
    options.working_dir = fs::path(WENDREL_SOURCE_DIR);
    options.set_env = {{"WENDREL_SCM_SOCKET", c.socket.string()}, {"scm_sc", WENDREL_SC_PATH}};
    auto started = testing::ChildProcess::start(options);
    ASSERT_TRUE(started) << started.error().display();
    const auto ended = (*started)->wait_exit(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended, exited(c.exit_code)) << (*started)->output(testing::Stream::Err);
  }
}

// Run as kNobody, start and stop succeed, uninstall gets access-denied and install fails without
// printing anything, and the registration afterwards still points at the installed program.
TEST_F(ManagedService, AnOrdinaryUserMayStartAndStopButNotInstallOrRemove) {
  install();
  Run run = wendrel({"start"}, kNobody);
  EXPECT_EQ(run.status, exited(0)) << run.err;
  auto status = wait_state(platform::kServiceRunning);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, platform::kServiceRunning);

  run = wendrel({"stop"}, kNobody);
  EXPECT_EQ(run.status, exited(0)) << run.err;
  status = wait_state(platform::kServiceStopped);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, platform::kServiceStopped);

  const std::string denied =
      kCallFailed + ": " + platform::SystemError{platform::kErrorAccessDenied}.display();
  run = wendrel({"uninstall"}, kNobody);
  EXPECT_EQ(run.status, exited(1));
  EXPECT_EQ(run.err, "error: " + denied + "\n");

  run = wendrel({"install"}, kNobody);
  EXPECT_EQ(run.status, exited(1));
  EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
  EXPECT_EQ(run.out, "");
  // The registration is still the one installed.
  auto config = service(platform::kServiceQueryConfig).query_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binary_path, "\"" + program_.string() + "\" service");
}

}  // namespace
}  // namespace wendrel
