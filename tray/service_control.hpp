// Service control from the window: start, stop and wait for the service "Wendrel" through the
// service manager, the Service tab's three fixes (install through an elevated run of the program,
// start, stop) with their "fix" page messages, and the stop of the tray menu's stop-and-quit item.
// Start and stop need no elevation: the service's access list lets signed-in users do both.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/json.hpp"
#include "support/result.hpp"
#include "tray/service_manager_api.hpp"
#include "tray/worker_events.hpp"
#include "tray/worker_system.hpp"

namespace wendrel::tray {

// A failed call: the service is not installed, or a text.
struct ServiceFailure {
  bool not_installed = false;
  std::string message;

  static ServiceFailure NotInstalled() { return {true, {}}; }
  static ServiceFailure Message(std::string text) { return {false, std::move(text)}; }
  friend bool operator==(const ServiceFailure&, const ServiceFailure&) = default;
};

template <class T>
using ServiceResult = Result<T, ServiceFailure>;

// The name of a service state: 1 "Stopped" ... 7 "Paused"; the number itself for others.
std::string service_state_name(std::uint32_t state);

// The failure as the page shows it: the page text "err.service_missing" for a service that is
// not installed, else the failure's text.
std::string failure_text(int language, const ServiceFailure& failure);

// Opens the service with `access`: 1060 is `NotInstalled`; a manager that cannot be opened is
// "IO error in winapi call"; any other failure the system's text.
ServiceResult<std::unique_ptr<OpenService>> open_service_window(const WorkerSystem& system,
                                                                std::uint32_t access);

// Queries at once, then every 200 ms until the service is in `wanted`; after `limit` fails with
// "the service is still {}" naming the state last seen.
ServiceResult<void> wait_for_state(const WorkerSystem& system, OpenService& service,
                                   std::uint32_t wanted, std::chrono::seconds limit);

// Starts the service (already running counts as started) and waits up to 20 s for it to run.
ServiceResult<void> start_service_and_wait(const WorkerSystem& system);

// Stops the service (not running counts as stopped, without a wait) and waits up to 30 s for it
// to stop.
ServiceResult<void> stop_service_and_wait(const WorkerSystem& system);

// The process id of the running service; "the service is {}" naming the state when it does not
// run (or reports no process).
ServiceResult<std::uint32_t> service_pid(const WorkerSystem& system);

// The Service tab's fixes, numbered 0, 1, 2 in this order.
enum class FixAction { Install, Start, Stop };

// The "fix" page messages: busy for an action, done and ok, done and failed with a text.
Json fix_busy_message(int language, FixAction action);
Json fix_done_message(int language);
Json fix_failed_message(int language, std::string_view failure);

// The fix worker: posts the busy message, carries out the action, posts the done message, then
// asks for a refresh.
void service_action_worker(std::shared_ptr<WorkerEvents> events, FixAction action, int language,
                           WorkerSystem system);

// The stop of stop-and-quit: quits once the service is stopped (or not installed); otherwise
// shows a notice with the failure and the program stays.
void stop_service_worker(std::shared_ptr<WorkerEvents> events, int language, WorkerSystem system);

// The notice of a failed stop-and-quit: a "modal" page message with "id" "notice".
Json stop_notice(int language, std::string_view failure);

// The text of an elevated run's exit code other than 0: "Wendrel.exe exit code {}".
std::string exit_code_text(std::uint32_t code);

}  // namespace wendrel::tray
