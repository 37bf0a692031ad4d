/*
 * Runs the agent as a service process. The dispatcher calls `service_main`, which arms a
 * process-wide stop slot, registers the control handler and reports RUNNING. It then serves the
 * link pipe on its own thread and runs the binding runner on an asio runtime until the stop signal
 * fires. The handler and `service_main` share only the stop slot, guarded by its mutex. The end is
 * logged and reported as STOPPED with exit code 0 or 1.
 */
#include "control/service/service_main.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "control/link_pipe.hpp"
#include "control/service/service_control.hpp"
#include "runtime/atomic_write.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/log.hpp"
#include "runtime/state_dir.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

// The stop slot: the sending side of the stop signal, taken out by the first STOP or SHUTDOWN.
struct StopSlot {
  std::mutex mutex;
  std::optional<StopSignal> sender;
};

StopSlot& stop_slot() {
  // A function-local static, built on first use and kept for the process, so the handler's calls
  // and `service_main` all see one slot.
  static StopSlot slot;
  return slot;
}

StopSignal arm_slot() {
  StopSignal stop;
  StopSlot& slot = stop_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  // Overwrites any sender still held, so arming again leaves the slot armed with the new signal.
  slot.sender = stop;
  return stop;
}

// Holds the sending side of the binding-notice queue for the rest of the process, so the runner
// never sees the queue closed. The link pipe server takes its copy from here.
void keep_notice_sender(NoticeSender sender) {
  static std::mutex mutex;
  static std::optional<NoticeSender> held;
  std::lock_guard<std::mutex> hold(mutex);
  // Each call replaces the held sender; the one held is never released before the process ends.
  held = std::move(sender);
}

const std::shared_ptr<spdlog::logger>& run_log() {
  // Fetched on first call and cached; `service_main` first calls these after `init_logging` has
  // run.
  static const auto logger = log::logger(kRunLogTarget);
  return logger;
}

const std::shared_ptr<spdlog::logger>& service_log() {
  static const auto logger = log::logger(kServiceLogTarget);
  return logger;
}

// Starts `extra` threads running `io` (kept alive by a work guard of the caller's). When one
// cannot be started, the ones started are stopped and joined.
Result<std::vector<std::thread>> start_workers(asio::io_context& io, unsigned extra) {
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 0; i < extra; ++i)
      workers.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    // Stopping `io` lets threads already started leave `io.run()` despite the caller's work guard,
    // so the joins below return.
    io.stop();
    for (auto& worker : workers)
      worker.join();
    return fail(Error::from_code(e.code()).context("start the runtime's worker threads"));
  }
  return workers;
}

}  // namespace

platform::ServiceStatus running_status() {
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = platform::kServiceRunning;
  // Only STOP and SHUTDOWN are accepted, the two controls the handler turns into the stop signal.
  status.controls_accepted = platform::kAcceptStop | platform::kAcceptShutdown;
  return status;
}

platform::ServiceStatus stopped_status(std::uint32_t exit_code) {
  platform::ServiceStatus status;
  status.service_type = platform::kServiceWin32OwnProcess;
  status.current_state = platform::kServiceStopped;
  // A stopped service accepts no controls; `exit_code` is the 0 or 1 from `log_service_end`.
  status.controls_accepted = 0;
  status.win32_exit_code = exit_code;
  return status;
}

std::uint32_t service_control_handler(std::uint32_t control) {
  switch (control) {
    case platform::kControlStop:
    case platform::kControlShutdown: {
      // The sender is swapped out under the lock and fired outside it, so only the first STOP or
      // SHUTDOWN fires; a SHUTDOWN after a STOP swaps out an empty optional, fires nothing, yet
      // still answers NO_ERROR.
      std::optional<StopSignal> sender;
      {
        StopSlot& slot = stop_slot();
        std::lock_guard<std::mutex> hold(slot.mutex);
        sender.swap(slot.sender);
      }
      if (sender) sender->fire();
      return platform::kNoError;
    }
    case platform::kControlInterrogate:
      return platform::kNoError;
    default:
      // Any other control, such as PAUSE, gets ERROR_CALL_NOT_IMPLEMENTED.
      return platform::kErrorCallNotImplemented;
  }
}

Result<AgentOutcome> run_service_runner(const StateDir& state_dir, NoticeReceiver notices,
                                        StopSignal stop) {
  auto ensured = ensure_state_dir(state_dir.path);
  if (!ensured) return ensured.failure();
  // The folder must exist before it can be locked; `claimed` stays alive until this function
  // returns, so the lock lasts the whole run.
  auto claimed = lock_state_dir(state_dir.path);
  if (!claimed) return claimed.failure();

  // `hardware_concurrency` may return 0, so at least one thread is used; 8 processors give a
  // concurrency hint of 8: this thread plus 7 workers.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::optional<Result<AgentOutcome>> outcome;
  {
    asio::io_context io(static_cast<int>(threads));
    // Every thread runs before the runner starts: a runtime that cannot be built runs nothing.
    auto idle = asio::make_work_guard(io);
    auto workers = start_workers(io, threads - 1);
    if (!workers) return workers.failure();
    // Held through a shared_ptr so the lambda captures it by value and still moves the receiver
    // out once when the body runs.
    auto receiver = std::make_shared<NoticeReceiver>(std::move(notices));
    // `io` and `outcome` are captured by reference; they outlive the coroutine because `io.run()`
    // and the joins finish before this block ends.
    auto body = [&io, &outcome, state_dir, receiver, stop]() -> asio::awaitable<void> {
      auto running = run_bindings_service(kServiceRescanPeriod, state_dir, std::move(*receiver),
                                          stop, SettingsBuilder(supervisor_settings));
      Result<AgentOutcome> result = co_await std::move(running);
      outcome.emplace(std::move(result));
      // Stopping `io` is what ends `io.run()` here and in every worker; the work guard alone would
      // keep them running.
      io.stop();
    };
    asio::co_spawn(io, std::move(body), [&io, &outcome](std::exception_ptr error) {
      // With no exception the body has already set `outcome` and stopped `io`, so only a thrown
      // exception becomes an error here.
      if (!error) return;
      outcome.emplace(fail(Error("the binding runner ended abnormally")));
      io.stop();
    });
    io.run();
    for (auto& worker : *workers)
      worker.join();
    // Dropping the runtime here ends whatever task is still on it.
  }
  // The runtime can end before either the body or the completion handler sets `outcome`; that also
  // counts as an abnormal end.
  if (!outcome) return fail(Error("the binding runner ended abnormally"));
  return std::move(*outcome);
}

std::uint32_t log_service_end(const Result<AgentOutcome>& end) {
  // Any successful outcome gives exit code 0; its value is only logged as debug text.
  if (end) {
    log::info(run_log(), "wendrel-agent stopped", {{"exit", debug_text(*end)}});
    return 0;
  }
  log::error(service_log(), "service failed: " + end.error().display());
  return 1;
}

void service_main(std::vector<std::string> /*arguments*/) {
  // Armed before the handler is registered, so a STOP delivered right after registration finds a
  // signal to fire.
  StopSignal stop = arm_slot();

  auto registered =
      platform::register_service_control_handler(kServiceName, service_control_handler);
  if (!registered) return;
  const platform::ServiceStatusHandle status = std::move(registered).value();
  // If RUNNING cannot be reported, nothing else is started.
  if (!status.set_status(running_status())) return;

  NoticeQueue queue = notice_queue();
  // A copy is kept for the process so the queue never closes, even after the pipe server's sender
  // is gone.
  keep_notice_sender(queue.sender);

  const StateDir state_dir = default_state_dir();
  // Logging is set up before the first log line; the file's path is derived from the state folder.
  log::init_logging(log::log_file_path(state_dir.path), false);
  log::info(run_log(), "wendrel-agent service starting",
            {{"version", kAgentVersion}, {"state_dir", state_dir.path}});

  // The link pipe is served on its own thread beside the runner, and stopped with it.
  LinkPipeServer pipe(std::move(queue.sender), LinkPipeSettings{});
  std::thread serving;
  // A pipe thread that cannot start is only logged: the runner still runs, and `serving` stays
  // unjoinable, so the join below is skipped.
  try {
    serving = std::thread([&pipe] { pipe.run(); });
  } catch (const std::system_error& e) {
    log::error(service_log(), "the link pipe cannot be served: " +
                                  Error::from_code(e.code()).context("start its thread").display());
  }

  const Result<AgentOutcome> end =
      run_service_runner(state_dir, std::move(queue.receiver), std::move(stop));
  // The pipe stops only after the runner has returned, and its thread is joined before STOPPED is
  // reported.
  pipe.stop();
  if (serving.joinable()) serving.join();
  const std::uint32_t exit_code = log_service_end(end);
  (void)status.set_status(stopped_status(exit_code));
}

Result<void> run_service_command() {
  // Blocks until the service has stopped.
  auto dispatched = platform::run_service_dispatcher(kServiceName, service_main);
  if (!dispatched) {
    return fail(service_error(dispatched.error())
                    .context("start the service dispatcher (this command is for the service "
                             "manager)"));
  }
  return {};
}

namespace testing {

// Test hooks over the same slot the handler uses.
StopSignal arm_stop_slot() {
  return arm_slot();
}

bool stop_slot_armed() {
  StopSlot& slot = stop_slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  return slot.sender.has_value();
}

}  // namespace testing

}  // namespace wendrel
