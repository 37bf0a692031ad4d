/*
 * Drives the service through the service manager and turns the outcomes into page messages. Start
 * and stop open the service with only the rights they need, issue the command, and then poll
 * `wait_for_state` until the wanted state is reached or a deadline passes. Failures travel as
 * ServiceFailure, which `failure_text` turns into the page's text. The workers post a busy message
 * before the blocking work and a result after it, and they stop as soon as a post fails.
 */
#include "tray/service_control.hpp"

#include <variant>

#include "control/service/service_control.hpp"
#include "platform/elevation.hpp"
#include "tray/page/texts.hpp"
#include "tray/service_answers.hpp"

namespace wendrel::tray {
namespace {

using namespace std::chrono_literals;
using platform::SystemError;

// These are the poll interval and the two deadlines: at 200 ms, a 20 s start wait allows about 100
// queries.
constexpr std::chrono::milliseconds kStatePoll = 200ms;
constexpr std::chrono::seconds kStartWait = 20s;
constexpr std::chrono::seconds kStopWait = 30s;

Json fix_message(std::string_view phase, bool ok, std::string message) {
  return Json{{"type", "fix"}, {"phase", phase}, {"ok", ok}, {"message", std::move(message)}};
}

// The outcome of one fix: none on success, else the failure's text.
std::optional<std::string> run_fix(FixAction action, int language, const WorkerSystem& system) {
  // Start and Stop go through the service manager, while Install runs the program elevated with
  // "install --start".
  if (action == FixAction::Start || action == FixAction::Stop) {
    auto done =
        action == FixAction::Start ? start_service_and_wait(system) : stop_service_and_wait(system);
    if (done) return std::nullopt;
    return failure_text(language, done.error());
  }
  const auto program = system.program_path ? system.program_path() : std::nullopt;
  if (!program) return std::string(page::page_text(language, "err.agent_missing"));
  auto outcome = platform::spawn_elevated(*program, {"install", "--start"});
  if (std::holds_alternative<platform::SpawnUserCancelled>(outcome)) {
    return std::string(page::page_text(language, "err.cancelled_uac"));
  }
  if (auto* not_started = std::get_if<platform::SpawnNotStarted>(&outcome)) {
    // The text of a run that could not be started is shown unchanged.
    return std::move(not_started->text);
  }
  // Blocks until the elevated installer exits; an exit code of 0 is success.
  const std::uint32_t code = std::get<platform::SpawnStarted>(outcome).process.wait_for_exit();
  if (code == 0) return std::nullopt;
  if (platform::elevation_declined(code)) {
    return std::string(page::page_text(language, "err.cancelled_uac"));
  }
  return exit_code_text(code);
}

}  // namespace

std::string service_state_name(std::uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "Stopped";
    case platform::kServiceStartPending:
      return "StartPending";
    case platform::kServiceStopPending:
      return "StopPending";
    case platform::kServiceRunning:
      return "Running";
    case platform::kServiceContinuePending:
      return "ContinuePending";
    case platform::kServicePausePending:
      return "PausePending";
    case platform::kServicePaused:
      return "Paused";
    default:
      // An unknown state such as 9 comes out as its number, "9".
      return std::to_string(state);
  }
}

std::string failure_text(int language, const ServiceFailure& failure) {
  if (failure.not_installed) return std::string(page::page_text(language, "err.service_missing"));
  return failure.message;
}

ServiceResult<std::unique_ptr<OpenService>> open_service_window(const WorkerSystem& system,
                                                                std::uint32_t access) {
  auto opened = system.services->open_service(access);
  if (opened) return std::move(*opened);
  const ServiceOpenError& error = opened.error();
  // A failure to open the manager itself hides the system error behind a fixed text.
  if (error.manager) return fail(ServiceFailure::Message(std::string(kServiceCallFailed)));
  // Only "service does not exist" counts as not installed; any other error keeps the system's
  // text.
  if (error.error.code == platform::kErrorServiceDoesNotExist) {
    return fail(ServiceFailure::NotInstalled());
  }
  return fail(ServiceFailure::Message(error.error.display()));
}

ServiceResult<void> wait_for_state(const WorkerSystem& system, OpenService& service,
                                   std::uint32_t wanted, std::chrono::seconds limit) {
  // The deadline comes from the injected clock, which also does the sleeping.
  const auto deadline = system.clock->now() + limit;
  for (;;) {
    // The state is checked before the deadline, so a service already in `wanted` succeeds on the
    // first query even with a limit of zero.
    auto status = service.query();
    if (!status) return fail(ServiceFailure::Message(status.error().display()));
    if (status->status.current_state == wanted) return {};
    // The deadline is tested only after a query, so the message names the state that query saw,
    // for example "the service is still StartPending".
    if (system.clock->now() >= deadline) {
      return fail(ServiceFailure::Message("the service is still " +
                                          service_state_name(status->status.current_state)));
    }
    system.clock->sleep(kStatePoll);
  }
}

ServiceResult<void> start_service_and_wait(const WorkerSystem& system) {
  auto service =
      open_service_window(system, platform::kServiceStart | platform::kServiceQueryStatus);
  if (!service) return std::move(service).failure();
  auto started = (*service)->start();
  // An already running service is not an error, and the wait below then returns at its first
  // query.
  if (!started && started.error().code != platform::kErrorServiceAlreadyRunning) {
    return fail(ServiceFailure::Message(started.error().display()));
  }
  return wait_for_state(system, **service, platform::kServiceRunning, kStartWait);
}

ServiceResult<void> stop_service_and_wait(const WorkerSystem& system) {
  auto service =
      open_service_window(system, platform::kServiceStop | platform::kServiceQueryStatus);
  if (!service) return std::move(service).failure();
  auto stopped = (*service)->stop();
  if (!stopped) {
    if (stopped.error().code == platform::kErrorServiceNotActive) return {};
    return fail(ServiceFailure::Message(stopped.error().display()));
  }
  return wait_for_state(system, **service, platform::kServiceStopped, kStopWait);
}

ServiceResult<std::uint32_t> service_pid(const WorkerSystem& system) {
  auto service = open_service_window(system, platform::kServiceQueryStatus);
  if (!service) return std::move(service).failure();
  auto status = (*service)->query();
  if (!status) return fail(ServiceFailure::Message(status.error().display()));
  // A service that is running but reports a process id of 0 is still a failure, named as "the
  // service is Running".
  if (status->status.current_state == platform::kServiceRunning && status->process_id != 0) {
    return status->process_id;
  }
  return fail(ServiceFailure::Message("the service is " +
                                      service_state_name(status->status.current_state)));
}

Json fix_busy_message(int language, FixAction action) {
  // Install shows the elevation text, while Start and Stop each show their own.
  const char* key = action == FixAction::Install ? "enrol.elevating"
                    : action == FixAction::Start ? "svc.starting"
                                                 : "svc.stopping";
  return fix_message("busy", false, std::string(page::page_text(language, key)));
}

Json fix_done_message(int language) {
  return fix_message("done", true, std::string(page::page_text(language, "svc.fixed")));
}

Json fix_failed_message(int language, std::string_view failure) {
  return fix_message("done", false, page_text_args(language, "svc.fix.failed", failure, ""));
}

void service_action_worker(std::shared_ptr<WorkerEvents> events, FixAction action, int language,
                           WorkerSystem system) {
  // A failed post means the event loop is gone, so the worker ends without the refresh.
  if (!events->page_message(fix_busy_message(language, action))) return;
  const auto failure = run_fix(action, language, system);
  if (!events->page_message(failure ? fix_failed_message(language, *failure)
                                    : fix_done_message(language))) {
    return;
  }
  // The refresh comes only after the outcome has been posted, whether it succeeded or failed.
  events->refresh();
}

Json stop_notice(int language, std::string_view failure) {
  return Json{{"type", "modal"},
              {"id", "notice"},
              {"title", "Wendrel"},
              {"text", page_text_args(language, "menu.stop.failed", failure, "")},
              {"ok", page::page_text(language, "common.ok")}};
}

void stop_service_worker(std::shared_ptr<WorkerEvents> events, int language, WorkerSystem system) {
  auto stopped = stop_service_and_wait(system);
  // A service that is not installed counts as stopped, so the program quits in that case as well.
  if (stopped || stopped.error().not_installed) {
    events->quit_now();
    return;
  }
  // There is no quit here: the program stays, and the notice carries the failure's own text.
  events->show_modal(stop_notice(language, stopped.error().message));
}

std::string exit_code_text(std::uint32_t code) {
  return "Wendrel.exe exit code " + std::to_string(code);
}

}  // namespace wendrel::tray
