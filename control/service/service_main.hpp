// The service's own side: the entry the service dispatcher runs, the control handler it
// registers, and the `service` subcommand that hands the process to the dispatcher.
//
// `service_main` reports RUNNING at once, sets up logging and the state folder, runs the binding
// runner on a multi-threaded runtime until the control handler fires the stop signal, then
// reports STOPPED (exit code 0, or 1 after a failure). No pending state is ever reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/run.hpp"
#include "runtime/state_dir.hpp"
#include "runtime/stop_signal.hpp"
#include "core/agent.hpp"
#include "platform/service_manager.hpp"
#include "support/result.hpp"

namespace wendrel {

// The log target of the service's failure event.
inline constexpr std::string_view kServiceLogTarget = "wendrel_agent::service::windows";

// How often the service's runner looks for new or gone binding folders.
inline constexpr std::chrono::seconds kServiceRescanPeriod{5};

// The service's entry; the start arguments are not used. Returns once the service has stopped.
void service_main(std::vector<std::string> arguments);

// The control handler: STOP and SHUTDOWN fire the stop signal (once; later ones find nothing to
// fire) and answer NO_ERROR, INTERROGATE answers NO_ERROR, everything else
// ERROR_CALL_NOT_IMPLEMENTED (120). It never reports a status itself.
std::uint32_t service_control_handler(std::uint32_t control);

// The `service` subcommand: runs the service dispatcher with `service_main` until the service
// has stopped. Error: "start the service dispatcher (this command is for the service manager)"
// over `service_error` (1063 when the service manager did not start this process).
Result<void> run_service_command();

// The status reports of the service: RUNNING at start, STOPPED with `exit_code` at the end.
platform::ServiceStatus running_status();
platform::ServiceStatus stopped_status(std::uint32_t exit_code);

// ---- The steps of `service_main` after RUNNING is reported ----------------------------------

// Creates the state folder when it is missing (`ensure_state_dir`), then runs the binding runner
// on a runtime with one worker thread per processor until `stop` fires and every binding has
// stopped; the runtime is dropped before it returns.
Result<AgentOutcome> run_service_runner(const StateDir& state_dir, NoticeReceiver notices,
                                        StopSignal stop);

// Logs how the service ended and returns its exit code: info "wendrel-agent stopped" with
// `exit` (target `wendrel_agent::run`) and 0, or error "service failed: {error}" (target
// `wendrel_agent::service::windows`) and 1.
std::uint32_t log_service_end(const Result<AgentOutcome>& end);

namespace testing {
// Puts a new stop signal into the handler's stop slot, as `service_main` does, and returns it.
StopSignal arm_stop_slot();
// Whether the stop slot still holds a signal that the handler has not fired.
bool stop_slot_armed();
}  // namespace testing

}  // namespace wendrel
