/*
 * Carries out one parsed subcommand. run_command visits the Cli variant and hands each alternative
 * to its own function, passing `out` for result lines and `err` for the `run` command's notices.
 * `enroll` turns on logging, builds a portal client and links the machine either through the login
 * path, with a console prompt, or through a one-time code, then prints the new link. `run` claims
 * the state folder before writing anything, then drives the console runner on a pool of threads
 * until it ends with an outcome. binding_settings picks the portal address that each binding's
 * supervisor talks to.
 */
#include "control/commands.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <future>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "control/console_prompt.hpp"
#include "control/enroll.hpp"
#include "control/enroll_login.hpp"
#include "control/process_settings.hpp"
#include "control/service/install.hpp"
#include "control/service/service_main.hpp"
#include "platform/files.hpp"
#include "runtime/atomic_write.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/log.hpp"
#include "runtime/portal_client.hpp"
#include "runtime/run.hpp"
#include "runtime/state_dir.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

Result<void> enroll(const EnrollCommand& command, std::ostream& out) {
  const StateDir state_dir = process::state_dir();
  // What enrolment does to the state folder on its way (a planted file deleted, an older link
  // moved) reaches the person on standard error, and the log file when it is on.
  log::init_logging(log::log_file_path(state_dir.path), /*console=*/true);
  const PortalClient client = portal_client(process::portal_url());
  const HostFacts host = host_facts();
  // Starts as a failure so `linked` holds a valid Result before either branch below assigns it;
  // both branches overwrite it.
  Result<State> linked = fail(Error("no enrolment"));
  if (command.login) {
    LoginDetails details;
    details.database_id = command.database;
    details.allow = command.allow;
    details.email = command.email;
    details.name = command.name;
    details.mode = command.mode;
    ConsolePrompt prompt;
    linked =
        enroll_with_login(client, state_dir, prompt, details, command.force, host, confirm_always);
  } else {
    // With no code, the runner gets the empty text; parse_command_line refuses a command line that
    // has neither --code nor --login.
    linked = enroll_with_code(client, state_dir, command.code.value_or(""), command.force, host,
                              confirm_always);
  }
  if (!linked) return linked.failure();
  const State& state = *linked;
  out << "Linked to database " << state.database_id << " as \"" << state.name << "\" ("
      << state.mode << " mode). Agent id: " << state.agent_id << '\n';
  // A gateway with no allow-list entries connects but serves nothing, so the person is told where
  // to add them.
  if (state.mode == "gateway" && state.allow.empty())
    out << "The allow-list is empty: nothing is reachable until you add entries in the portal.\n";
  out << "Next: `wendrel install` (once) and `wendrel start`, or `wendrel run` "
         "in a terminal.\n";
  return {};
}

// Runs the console runner on a runtime of one thread per processor until Ctrl-C. The runtime's
// threads are all started before the runner: when one cannot be started, nothing has run and
// the command ends with the system's error.
Result<AgentOutcome> run_console_runner(const StateDir& state_dir, bool portal_override) {
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued; without it the worker threads could end
  // before co_spawn posts the body, and the body would never run.
  auto idle = asio::make_work_guard(io);
  // hardware_concurrency() may return 0 when the count is unknown, so at least one worker is
  // started.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < workers; ++i)
      threads.emplace_back([&io] { io.run(); });
  } catch (const std::system_error& e) {
    // The work guard would keep the threads already started inside io.run(), so the context is
    // stopped before they are joined.
    io.stop();
    for (std::thread& t : threads)
      t.join();
    return fail(Error::from_code(e.code()));
  }

  NoticeQueue queue = notice_queue();  // nothing posts under `run`; the sender is held to the end
  // The receiver lives in a shared_ptr so the body lambda can hold it by copy; the coroutine moves
  // it out when it starts.
  auto receiver = std::make_shared<NoticeReceiver>(std::move(queue.receiver));
  std::promise<Result<AgentOutcome>> ended;
  auto finished = ended.get_future();
  SettingsBuilder settings = [portal_override](const StateDir& dir) {
    return binding_settings(portal_override, dir);
  };
  // Captures by reference: state_dir, settings and the promise live in this frame, which waits on
  // `finished` before returning.
  auto body = [&, receiver]() -> asio::awaitable<void> {
    auto running = run_bindings_console(std::chrono::seconds(5), state_dir, std::move(*receiver),
                                        StopSignal{}, std::move(settings));
    Result<AgentOutcome> result = co_await std::move(running);
    ended.set_value(std::move(result));
  };
  // When the body ends normally it has already fulfilled the promise; on an exception this handler
  // fulfils it with a failure, so finished.get() always returns. An exception not derived from
  // std::exception gets a fixed message.
  asio::co_spawn(io, std::move(body), [&ended](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ended.set_value(fail(Error(e.what())));
    } catch (...) {
      ended.set_value(fail(Error("the runner aborted")));
    }
  });
  // Blocks this thread until the body or the completion handler sets the promise.
  Result<AgentOutcome> result = finished.get();
  // Needed because the work guard is still held: without stop() the workers would never leave
  // io.run() and the joins would hang.
  io.stop();
  for (std::thread& t : threads)
    t.join();
  return result;
}

Result<void> run(std::ostream& err) {
  const StateDir state_dir = process::state_dir();
  // Another agent serving the folder is left alone: nothing is written before the claim.
  if (auto ensured = ensure_state_dir(state_dir.path); !ensured) return ensured.failure();
  auto claimed = lock_state_dir(state_dir.path);
  if (!claimed) return claimed.failure();
  err << "wendrel-agent " << kAgentVersion << " running, Ctrl+C to stop" << std::endl;
  // The hint is shown only when the links folder reads, holds no link, and there is no top-level
  // agent.key; a read failure stays silent.
  if (auto links = read_links_folder(state_dir);
      links && links->empty() && !platform::exists(state_dir.path / "agent.key")) {
    err << "No link yet: make one with `wendrel enroll --code CODE` (a one-time code from the "
           "portal) or in the Wendrel window. Waiting for one; it is served as soon as it is "
           "made."
        << std::endl;
  }
  log::init_logging(log::log_file_path(state_dir.path), /*console=*/true);
  const auto run_log = log::logger(kRunLogTarget);
  log::info(run_log, "wendrel-agent starting",
            {{"version", std::string(kAgentVersion)}, {"state_dir", state_dir.path.string()}});
  // Only whether an override is set matters here; binding_settings reads the address itself.
  const bool portal_override = process::portal_override().has_value();
  auto outcome = run_console_runner(state_dir, portal_override);
  if (!outcome) return outcome.failure();
  log::info(run_log, "wendrel-agent stopped", {{"exit", std::string(debug_text(*outcome))}});
  // Revoked is a normal end: the command succeeds after telling the person why it stopped.
  if (*outcome == AgentOutcome::Revoked)
    err << "This agent was revoked in the portal; its key and state were removed.\n";
  return {};
}

}  // namespace

// Starts from the process's portal URL; without an override, a readable state.json with a
// non-empty portal_url replaces it. A missing or unreadable state keeps the process's URL.
SupervisorSettings binding_settings(bool portal_override, const StateDir& dir) {
  std::string url = process::portal_url();
  if (!portal_override) {
    auto state = read_state(dir.path);
    if (state && *state && !(*state)->portal_url.empty()) url = (*state)->portal_url;
  }
  return supervisor_settings_with_portal(dir, url);
}

Result<void> run_command(const Cli& cli, std::ostream& out, std::ostream& err) {
  struct Visitor {
    std::ostream& out;
    std::ostream& err;
    Result<void> operator()(const EnrollCommand& c) const { return enroll(c, out); }
    Result<void> operator()(const RunCommand&) const { return run(err); }
    Result<void> operator()(const StatusCommand& c) const {
      return print_status(process::state_dir(), c.json, out);
    }
    Result<void> operator()(const InstallCommand& c) const { return install_service(c.start, out); }
    Result<void> operator()(const UninstallCommand&) const { return uninstall_service(out); }
    Result<void> operator()(const StartCommand&) const { return start_service_command(); }
    Result<void> operator()(const StopCommand&) const { return stop_service(); }
    Result<void> operator()(const ServiceCommand&) const { return run_service_command(); }
    Result<void> operator()(const UnlinkCommand& c) const {
      // The pipe is the service's only when served by root or by the account the service
      // manager runs the service as.
      adopt_local_service_account();
      return unlink_link(c.agent, out);
    }
  };
  return std::visit(Visitor{out, err}, cli.command);
}

}  // namespace wendrel
