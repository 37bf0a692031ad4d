// The daemon's services at run time: starting their processes, their control channels and
// status reports, their ends, failure actions, deletion, timers and the shutdown.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/scm_command_line.hpp"
#include "platform/linux/scm_daemon_state.hpp"
#include "platform/linux/scm_protocol.hpp"
#include "platform/linux/scm_spawn.hpp"
#include "support/log.hpp"

namespace wendrel::platform::scm::scmd {

// A negative pid sends SIGKILL to the whole process group with that id. If that fails, for example
// because no such group exists, only the process itself is killed.
void kill_process(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Builds the service's whole environment; nothing of the manager's own is inherited except
// WENDREL_SYSTEM_ROOT, and only when it is set and non-empty. The channel variable gives the
// descriptor number the service talks on, and the account variable gives LOCAL SERVICE as uid:gid.
std::vector<std::string> Daemon::environment_for(const UnixAccount& account) const {
  std::vector<std::string> environment{
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "LANG=C.UTF-8",
      std::string(kChannelVariable) + "=" + std::to_string(kChannelDescriptor),
      std::string(kServiceAccountVariable) + "=" + std::to_string(service_account_.uid) + ":" +
          std::to_string(service_account_.gid),
  };
  if (const char* root = std::getenv("WENDREL_SYSTEM_ROOT"); root != nullptr && *root != '\0') {
    environment.push_back(std::string("WENDREL_SYSTEM_ROOT=") + root);
  }
  return environment;
}

// Spawns the service's process and starts a new Run for it. On a spawn failure it returns the
// spawn's error code and leaves the service's status and run untouched. `waiter` is the connection
// answered at the first report.
std::uint32_t Daemon::start(Service& service, std::vector<std::string> args, std::uint64_t waiter) {
  const auto kind = account_kind(service.record.config.account);
  if (!kind) return kErrorInvalidServiceAccount;
  SpawnPlan plan;
  // The binary path is a command line, split into argv.
  plan.argv = split_command_line(service.record.config.binary_path);
  // Root-kind accounts run as root; every other kind runs as LOCAL SERVICE.
  plan.account = *kind == AccountKind::Root ? root_account_ : service_account_;
  plan.environment = environment_for(plan.account);
  plan.output_fd = output_fd_;
  auto spawned = spawn_service_process(plan);
  if (!spawned) {
    log::warn(logger(), "service process not started",
              {{"service", service.record.name}, {"error", spawned.error().display()}});
    return spawned.error().code;
  }
  Run run;
  run.pid = spawned->pid;
  run.channel = LineSocket(spawned->channel);
  run.args = std::move(args);
  // fire_timers kills the process if no status report arrives by this deadline.
  run.start_deadline = Clock::now() + options_.start_timeout;
  run.start_waiter = waiter;
  service.run = std::move(run);
  service.restart_at.reset();
  // Starting from a fresh stopped status clears the exit codes of the last run before showing
  // start pending.
  service.status = stopped_status(kNoError);
  service.status.current_state = kServiceStartPending;
  service.status.wait_hint = kStartWaitHint;
  log::info(logger(), "service process started",
            {{"service", service.record.name}, {"pid", spawned->pid}});
  return kNoError;
}

// Reads what the service sent and acts on it; with `to_end`, everything up to the end of the
// stream (for a process that has ended, whose last reports are still waiting in the socket), but
// no more than the socket could have held: a process that inherited the channel and keeps
// writing must not hold the manager here.
void Daemon::read_channel(Service& service, bool to_end) {
  // Each pass reads once, then handles every complete line.
  for (std::size_t chunks = 0;; ++chunks) {
    if (to_end && chunks == kMaxDrainChunks) return;
    const auto read = service.run->channel.fill();
    // Handling a line can retire the service and drop its run, so the run is checked before each
    // line.
    while (service.run && service.run->channel.is_open()) {
      const auto line = service.run->channel.next_line();
      if (!line) break;
      channel_line(service, *line);
    }
    if (!service.run || !service.run->channel.is_open()) return;
    // The stream ended: the run stays until the process is reaped, but its pending controls are
    // settled now.
    if (read == LineSocket::Read::Closed) {
      channel_closed(service);
      return;
    }
    // Without `to_end` a single read is enough; with it, reading stops once nothing more is
    // waiting.
    if (!to_end || read == LineSocket::Read::Nothing) return;
  }
}

// Acts on one line from the service: its connect, its status reports and its answers to controls.
void Daemon::channel_line(Service& service, const std::string& line) {
  Run& run = *service.run;
  const auto message = parse_object(line);
  const auto op = message ? member_text(*message, "op") : std::nullopt;
  if (!op) return;  // a line that does not read is skipped
  if (*op == "connect") {
    // Only the first connect starts the service; repeats are ignored.
    if (run.connected) return;
    run.connected = true;
    // The service name goes first in the argument list, followed by the caller's arguments.
    Json args = Json::array();
    args.push_back(service.record.name);
    for (const auto& arg : run.args)
      args.push_back(arg);
    run.channel.queue(Json{{"op", "start"}, {"name", service.record.name}, {"args", args}});
    return;
  }
  if (*op == "status") {
    const auto it = message->find("status");
    const auto status = it == message->end() ? std::nullopt : status_from_json(*it);
    // Reports with a state outside stopped to paused are ignored, and so is any report after
    // STOPPED, so the stopped status stays final.
    if (!status || status->current_state < kServiceStopped ||
        status->current_state > kServicePaused || run.reported_stopped) {
      return;
    }
    service.status = *status;
    // The first accepted report, of any state, completes the start and answers its waiter once.
    if (!run.reported) {
      run.reported = true;
      answer(std::exchange(run.start_waiter, 0), code_answer(kNoError));
    }
    if (status->current_state == kServiceStopped) reported_stopped(service);
    return;
  }
  if (*op == "answer") {
    const auto id = member_u64(*message, "id");
    const auto code = member_u32(*message, "code");
    if (!id || !code) return;
    const auto pending = std::find_if(run.controls.begin(), run.controls.end(),
                                      [&](const PendingControl& c) { return c.id == *id; });
    if (pending == run.controls.end()) return;
    const std::uint64_t client = pending->client;
    // A stop that the service took makes its end no failure.
    if (pending->control == kControlStop && *code == kNoError) run.stop_requested = true;
    run.controls.erase(pending);
    // Control ids not pending, for example ones already timed out, were dropped above, so a late
    // answer is ignored.
    answer(client, *code == kNoError ? status_answer(service.status) : code_answer(*code));
  }
}

// Records a STOPPED report and gives the process stop_timeout to end before fire_timers kills it.
void Daemon::reported_stopped(Service& service) {
  Run& run = *service.run;
  run.reported_stopped = true;
  run.kill_at = Clock::now() + options_.stop_timeout;
  log::info(logger(), "service reported stopped",
            {{"service", service.record.name}, {"exit_code", service.status.win32_exit_code}});
  // Stopped is enough for a removed service to go; its process ends on its own.
  if (service.record.delete_pending) retire(service);
}

// Deletes a stopped service; a process of it that still runs is left to end (or be killed) on
// its own.
void Daemon::retire(Service& service) {
  orphan_process(service);
  delete_service(fold_name(service.record.name));
}

// Hands a run's process to orphans_, keeping its kill deadline, or a fresh stop_timeout deadline
// when it has none. reap then forgets it, and fire_timers kills it if it outlives the deadline.
void Daemon::orphan_process(Service& service) {
  if (!service.run) return;
  Run& run = *service.run;
  settle_controls(run, service.status);
  orphans_.emplace(run.pid, run.kill_at.value_or(Clock::now() + options_.stop_timeout));
  service.run.reset();
}

// Closes the channel but keeps the run, so the process is still matched when reap sees it end.
void Daemon::channel_closed(Service& service) {
  Run& run = *service.run;
  run.channel.close();
  settle_controls(run, service.status);
}

// Controls whose answer cannot come any more: a stop has happened (and the service's end is no
// failure), anything else found the service gone.
void Daemon::settle_controls(Run& run, const ServiceStatus& status) {
  // Stop and shutdown are answered with the current status and make the end no failure; other
  // controls are answered as not active.
  for (const auto& pending : run.controls) {
    const bool stopping = pending.control == kControlStop || pending.control == kControlShutdown;
    if (stopping) run.stop_requested = true;
    answer(pending.client, stopping ? status_answer(status) : code_answer(kErrorServiceNotActive));
  }
  run.controls.clear();
}

// Collects every child that has ended without blocking. A pid in orphans_ is simply forgotten; one
// matching no service or orphan is reaped and ignored.
void Daemon::reap() {
  for (;;) {
    int wait_status = 0;
    const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
    if (pid <= 0) return;
    if (orphans_.erase(pid) > 0) continue;
    for (auto& [key, service] : services_) {
      if (service.run && service.run->pid == pid) {
        process_ended(key, wait_status);
        break;
      }
    }
  }
}

// Closes a service's run after its process ended: settles waiters, decides whether the end was a
// failure, then deletes, starts a queued start, or counts the failure.
void Daemon::process_ended(const std::string& key, int wait_status) {
  Service& service = services_.at(key);
  const pid_t pid = service.run->pid;
  // The last reports may still be in the socket; reading them first lets a final STOPPED count.
  if (service.run->channel.is_open()) read_channel(service, true);
  if (!service.run) {
    // Its last report was STOPPED and the service was removed: it has gone with its process.
    orphans_.erase(pid);
    return;
  }
  // The run is moved out before anything is answered, so the service has no run while the
  // follow-up actions below decide.
  Run run = std::move(*service.run);
  service.run.reset();
  run.channel.close();
  // A process that ended before any report fails its start with kErrorProcessAborted; one killed
  // for a start timeout had its waiter answered already.
  if (!run.reported) {
    answer(std::exchange(run.start_waiter, 0), code_answer(kErrorProcessAborted));
  }
  // A process that never reported STOPPED is shown as aborted, or as timed out when it was killed.
  if (!run.reported_stopped) {
    service.status =
        stopped_status(run.killed ? kErrorServiceRequestTimeout : kErrorProcessAborted);
  }
  settle_controls(run, service.status);

  // Ends after a start-timeout kill, an accepted stop or a shutdown are never failures. Otherwise
  // a reported STOPPED is a failure only when failure actions apply to non-crash stops and the
  // exit code is non-zero, for example 5 but not 0. An end without STOPPED is always a failure.
  bool failure = false;
  if (run.killed || run.stop_requested || shutting_down_) {
    failure = false;
  } else if (run.reported_stopped) {
    failure = service.record.failure_actions_on_non_crash && service.status.win32_exit_code != 0;
  } else {
    failure = true;
  }
  // For example, "signal 9" or "exit 1".
  const std::string how = WIFSIGNALED(wait_status)
                              ? "signal " + std::to_string(WTERMSIG(wait_status))
                              : "exit " + std::to_string(WEXITSTATUS(wait_status));
  log::event(
      logger(), failure ? spdlog::level::warn : spdlog::level::info, "service process ended",
      {{"service", service.record.name}, {"pid", run.pid}, {"how", how}, {"failure", failure}});

  if (service.record.delete_pending) {
    delete_service(key);
    return;
  }
  // A queued start runs now with its own arguments and waiter; the end is then not counted as a
  // failure.
  if (service.queued_start) {
    QueuedStart queued = std::move(*service.queued_start);
    service.queued_start.reset();
    service.status = stopped_status(kNoError);
    if (const auto code = start(service, std::move(queued.args), queued.client); code != kNoError) {
      answer(queued.client, code_answer(code));
    }
    return;
  }
  if (failure) count_failure(service);
}

// Counts a failure and carries out the failure action for this count. The count starts over when
// the last failure is at least reset_period_s old, unless the period is kNeverReset.
void Daemon::count_failure(Service& service) {
  const TimePoint now = Clock::now();
  const FailureActions& actions = service.record.failure_actions;
  if (service.last_failure && actions.reset_period_s != kNeverReset &&
      now - *service.last_failure >= std::chrono::seconds(actions.reset_period_s)) {
    service.failures = 0;
  }
  ++service.failures;
  service.last_failure = now;
  if (actions.actions.empty()) return;
  // The nth failure uses action n-1, and the last action repeats after that. With 3 actions,
  // failure 1 uses index 0 and failure 5 uses min(4, 2) = 2.
  const std::size_t index = std::min<std::size_t>(service.failures - 1, actions.actions.size() - 1);
  const FailureAction& action = actions.actions[index];
  switch (action.type) {
    case FailureActionType::Restart:
      service.restart_at = now + std::chrono::milliseconds(action.delay_ms);
      log::info(logger(), "service restart scheduled",
                {{"service", service.record.name},
                 {"failures", service.failures},
                 {"delay_ms", action.delay_ms}});
      break;
    case FailureActionType::None:
      break;
    case FailureActionType::Reboot:
    case FailureActionType::RunCommand:
      // Reboot and RunCommand actions are only logged.
      log::warn(
          logger(), "failure action not carried out on this system",
          {{"service", service.record.name}, {"action", static_cast<std::uint32_t>(action.type)}});
      break;
  }
}

// Marks the service for deletion at the end of the current event, so that no one still holds it.
void Daemon::delete_service(const std::string& key) {
  doomed_.push_back(key);
}

// Erases the services queued by delete_service; run once the current event is done.
void Daemon::finish_deletions() {
  // The list is taken out and cleared first, so the loop works on a fixed copy. A key queued twice
  // finds nothing the second time and is skipped.
  const std::vector<std::string> keys = std::move(doomed_);
  doomed_.clear();
  for (const auto& key : keys) {
    auto it = services_.find(key);
    if (it == services_.end()) continue;
    // A process of it is never left without an owner.
    orphan_process(it->second);
    // A failed store erase is logged, but the service still leaves memory.
    if (auto erased = store_.erase(it->second.record.name); !erased) {
      log::error(logger(), "cannot delete a service record",
                 {{"service", it->second.record.name}, {"error", erased.error()}});
    }
    log::info(logger(), "service deleted", {{"service", it->second.record.name}});
    services_.erase(it);
  }
}

// Returns the earliest pending timer for the poll loop, or none when nothing is timed.
std::optional<TimePoint> Daemon::next_deadline() const {
  std::optional<TimePoint> next;
  const auto consider = [&](TimePoint when) {
    if (!next || when < *next) next = when;
  };
  for (const auto& [key, service] : services_) {
    if (service.restart_at) consider(*service.restart_at);
    if (!service.run) continue;
    const Run& run = *service.run;
    // Once the process has reported, or was killed for its start deadline, that deadline no longer
    // counts.
    if (!run.reported && !run.killed) consider(run.start_deadline);
    if (run.kill_at) consider(*run.kill_at);
    for (const auto& pending : run.controls)
      consider(pending.deadline);
  }
  for (const auto& [pid, when] : orphans_)
    consider(when);
  return next;
}

// Runs every timer that is due: orphan kills, start deadlines, stop kills, control timeouts and
// scheduled restarts.
void Daemon::fire_timers() {
  const TimePoint now = Clock::now();
  for (auto& [pid, when] : orphans_) {
    if (when <= now) {
      kill_process(pid);
      // The orphan stays listed until reap sees it, but TimePoint::max keeps it from being killed
      // again.
      when = TimePoint::max();
    }
  }
  for (auto& [key, service] : services_) {
    if (service.run) {
      Run& run = *service.run;
      // A start deadline fires once: `killed` keeps it from firing again.
      if (!run.reported && !run.killed && run.start_deadline <= now) {
        log::warn(logger(), "service did not report in time; killed",
                  {{"service", service.record.name}, {"pid", run.pid}});
        run.killed = true;
        kill_process(run.pid);
        answer(std::exchange(run.start_waiter, 0), code_answer(kErrorServiceRequestTimeout));
      }
      // Clearing kill_at makes the stop kill happen once.
      if (run.kill_at && *run.kill_at <= now) {
        kill_process(run.pid);
        run.kill_at.reset();
      }
      for (auto it = run.controls.begin(); it != run.controls.end();) {
        if (it->deadline <= now) {
          answer(it->client, code_answer(kErrorServiceRequestTimeout));
          it = run.controls.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A due restart is cleared in every case, but it only starts a service that is still stopped,
    // idle, allowed to start and not being deleted or shut down.
    if (service.restart_at && *service.restart_at <= now) {
      service.restart_at.reset();
      if (!service.run && !service.queued_start && !shutting_down_ &&
          !service.record.delete_pending && service.status.current_state == kServiceStopped &&
          service.record.config.start_type != kServiceDisabled) {
        log::info(logger(), "restarting service after a failure",
                  {{"service", service.record.name}});
        // A restart has no waiter, and its start error is discarded; the service stays stopped.
        start(service, {}, 0);
      }
    }
  }
}

// Starts the shutdown: no new connections, no queued or scheduled starts, and every running
// service asked to stop.
void Daemon::begin_shutdown() {
  log::info(logger(), "stopping every service");
  shutting_down_ = true;
  // One deadline shared by every shutdown control.
  shutdown_deadline_ = Clock::now() + options_.stop_timeout;
  // Closing and unlinking the listening socket stops new connections.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(options_.socket.c_str());
  }
  for (auto& [key, service] : services_) {
    service.restart_at.reset();
    if (service.queued_start) {
      answer(service.queued_start->client, code_answer(kErrorShutdownInProgress));
      service.queued_start.reset();
      service.status = stopped_status(kNoError);
    }
    // Services that already reported STOPPED are left to their own kill deadline.
    if (!service.run || service.run->reported_stopped) continue;
    Run& run = *service.run;
    run.stop_requested = true;
    // A service that takes the shutdown control is sent it. Any other one gets SIGTERM to its
    // process alone, not to its group.
    if (run.connected && run.channel.is_open() &&
        (service.status.controls_accepted & kAcceptShutdown) != 0) {
      const std::uint64_t id = run.next_control++;
      run.channel.queue(Json{{"op", "control"}, {"id", id}, {"control", kControlShutdown}});
      // Client 0 is the waiter for a shutdown control the manager sent itself.
      run.controls.push_back(PendingControl{id, 0, kControlShutdown, shutdown_deadline_});
    } else {
      ::kill(run.pid, SIGTERM);
    }
  }
}

}  // namespace wendrel::platform::scm::scmd
