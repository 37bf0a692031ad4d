/*
 * Serves every binding found on disk, one supervisor coroutine each. `run_bindings` loops: it
 * rescans the state directory, starts supervisors for new bindings up to kMaxBindings, stops those
 * whose binding left, and handles notices that other threads post to restart or remove a binding.
 * Notices travel through a queue whose shared state is guarded by a mutex and wakes the runner's
 * timer wait. A removal carries a one-shot reply channel that the poster blocks on. Each
 * supervisor reports through a TaskState read by `reap` and `stop_supervisor`; the service and
 * console entry points differ only in what fires the stop signal.
 */
#include "runtime/run.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <csignal>
#include <exception>
#include <filesystem>
#include <random>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/console_stop.hpp"
#include "runtime/aggregate_status.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/bindings.hpp"
#include "runtime/locked_wait.hpp"
#include "runtime/state_dir.hpp"
#include "runtime/supervisor.hpp"
#include "support/log.hpp"

namespace wendrel {

namespace detail {

// A one-shot answer slot shared by one sender and one receiver. receiver_gone makes a later send
// refuse; sender_gone ends the receiver's wait without an answer.
struct ReplyState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<RemovalAnswer> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
};

// `senders` counts live NoticeSender holders, and zero senders with an empty queue is the
// SendersGone event. `woken` is a one-shot flag that `wait_until` consumes.
struct NoticeState {
  std::mutex mutex;
  std::deque<BindingNotice> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool woken = false;
  // The timer of the receiver's wait in progress; its wait was started under the lock.
  asio::steady_timer* waiting = nullptr;

  // Called under the lock: ends the wait in progress.
  void notify() {
    // Cancelling makes the armed timer's wait complete early, so `wait_until` re-reads the state
    // instead of sleeping to its deadline.
    if (waiting != nullptr) waiting->cancel();
  }
};

}  // namespace detail

namespace {

// A function-local static, created on first use and shared by all logging in this file.
const std::shared_ptr<spdlog::logger>& run_log() {
  static const auto lg = log::logger(kRunLogTarget);
  return lg;
}

}  // namespace

// ---- Reply channel ----------------------------------------------------------------------------

ReplySender::ReplySender(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}
ReplySender::ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
// The old state is dropped first, so its receiver learns that this sender has ended.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}
ReplySender::~ReplySender() {
  drop();
}

// Marks the sender gone and wakes the receiver, so `wait_for` returns at once with whatever answer
// is stored. Resetting state_ makes further calls do nothing.
void ReplySender::drop() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

// Only the first send into a live slot stores its answer; a send after the receiver has gone
// returns false. The sender is dropped either way, so it cannot be used again.
bool ReplySender::send(RemovalAnswer answer) {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (!state_->receiver_gone && !state_->answer) {
      state_->answer = std::move(answer);
      delivered = true;
    }
  }
  drop();
  return delivered;
}

ReplyReceiver::ReplyReceiver(std::shared_ptr<detail::ReplyState> state)
    : state_(std::move(state)) {}
// Only sets the flag, so a later send returns false rather than filling a slot nobody reads.
ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->receiver_gone = true;
}

// Returns as soon as an answer is stored or the sender is gone. After a timeout, or a sender
// dropped without sending, the result is none.
std::optional<RemovalAnswer> ReplyReceiver::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(state_->mutex);
  state_->changed.wait_for(hold, limit,
                           [this] { return state_->answer.has_value() || state_->sender_gone; });
  return state_->answer;
}

// Both ends hold the same ReplyState, which lives until the last of them is gone.
ReplyChannel reply_channel() {
  auto state = std::make_shared<detail::ReplyState>();
  return ReplyChannel{ReplySender(state), ReplyReceiver(state)};
}

// ---- Notice queue -----------------------------------------------------------------------------

NoticeSender::NoticeSender(std::shared_ptr<detail::NoticeState> state) : state_(std::move(state)) {
  // Every construction counts itself, including copies, which delegate here.
  std::lock_guard<std::mutex> hold(state_->mutex);
  ++state_->senders;
}
NoticeSender::NoticeSender(const NoticeSender& other) : NoticeSender(other.state_) {}
// The copy is made before release, so when both senders share one state the count rises before it
// falls. It never touches zero in between, which would wake the receiver with a false SendersGone.
NoticeSender& NoticeSender::operator=(const NoticeSender& other) {
  if (this != &other) {
    NoticeSender copy(other);
    release();
    state_ = std::move(copy.state_);
  }
  return *this;
}
// A move hands the count over unchanged; the moved-from sender has no state, so its release does
// nothing.
NoticeSender::NoticeSender(NoticeSender&& other) noexcept : state_(std::move(other.state_)) {}
NoticeSender& NoticeSender::operator=(NoticeSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
NoticeSender::~NoticeSender() {
  release();
}

// The last sender's release wakes a waiting receiver so that it can see SendersGone.
void NoticeSender::release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (--state_->senders == 0) state_->notify();
  }
  state_.reset();
}

// Refused once the receiver's destructor has run; a refused notice is destroyed here, dropping any
// reply sender it carries.
bool NoticeSender::post(BindingNotice notice) const {
  if (!state_) return false;
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(std::move(notice));
  state_->notify();
  return true;
}

NoticeReceiver::NoticeReceiver(std::shared_ptr<detail::NoticeState> state)
    : state_(std::move(state)) {}
// Closes the queue and takes out notices that were never handled, so they are destroyed rather
// than left in the shared state.
NoticeReceiver::~NoticeReceiver() {
  if (!state_) return;
  std::deque<BindingNotice> left;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->receiver_alive = false;
    left.swap(state_->queue);
  }
  // `left` drops its reply senders here, outside the lock: their waiters learn of it.
}

// Does not block; notices come out in the order they were posted.
std::optional<BindingNotice> NoticeReceiver::try_receive() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  BindingNotice notice = std::move(state_->queue.front());
  state_->queue.pop_front();
  return notice;
}

bool NoticeReceiver::has_notice() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return !state_->queue.empty();
}

// The returned function holds its own reference to the state, so it stays callable after the
// receiver is gone; the stop watcher in `run_bindings` uses it.
std::function<void()> NoticeReceiver::waker() const {
  return [state = state_] {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->woken = true;
    state->notify();
  };
}

// True only when no sender is left and nothing is queued, so pending notices are still delivered
// before SendersGone.
bool NoticeReceiver::senders_gone() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->senders == 0 && state_->queue.empty();
}

void NoticeReceiver::wake() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->woken = true;
  state_->notify();
}

// Checks under the lock first and returns without a timer if something is ready. The order within
// one check is woken, then a queued notice, then senders gone (only when asked for). `ready`
// clears `woken` as it reports it.
asio::awaitable<NoticeEvent> NoticeReceiver::wait_until(
    std::chrono::steady_clock::time_point deadline, bool watch_senders) {
  detail::NoticeState& state = *state_;
  auto ready = [&]() -> std::optional<NoticeEvent> {
    if (state.woken) {
      state.woken = false;
      return NoticeEvent::Woken;
    }
    if (!state.queue.empty()) return NoticeEvent::Notice;
    if (watch_senders && state.senders == 0) return NoticeEvent::SendersGone;
    return std::nullopt;
  };
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (auto now_ready = ready()) co_return *now_ready;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // Takes the timer off the state before it goes, also when the wait is abandoned.
  struct Unlist {
    detail::NoticeState& state;
    asio::steady_timer* timer;
    ~Unlist() {
      std::lock_guard<std::mutex> hold(state.mutex);
      if (state.waiting == timer) state.waiting = nullptr;
    }
  };
  const Unlist unlist{state, &timer};
  // The callback repeats the readiness test, because something may have arrived between the first
  // check and arming. If so, it cancels the timer so the wait ends at once; otherwise it registers
  // the timer for post, wake and the last release to cancel.
  auto waiting = wait_armed(state.mutex, timer, [&] {
    const bool already =
        state.woken || !state.queue.empty() || (watch_senders && state.senders == 0);
    if (already) {
      timer.cancel();
    } else {
      state.waiting = &timer;
    }
  });
  co_await std::move(waiting);
  // After the wait, whether cancelled or expired, the state is read again, and Timeout is returned
  // only if nothing is ready. Clearing `waiting` here, or in Unlist when the coroutine is
  // abandoned mid-wait, keeps a pointer to a destroyed timer out of the state.
  std::lock_guard<std::mutex> hold(state.mutex);
  state.waiting = nullptr;
  if (auto now_ready = ready()) co_return *now_ready;
  co_return NoticeEvent::Timeout;
}

NoticeQueue notice_queue() {
  auto state = std::make_shared<detail::NoticeState>();
  return NoticeQueue{NoticeSender(state), NoticeReceiver(state)};
}

// ---- The runner -------------------------------------------------------------------------------

namespace {

// One supervisor task: its result once it has ended, and a signal fired at its end.
struct TaskState {
  // `supervisor_task` sets `result` on a normal return. The completion handler sets `ended` and
  // `failure`, then fires `done`.
  std::mutex mutex;
  bool ended = false;
  std::optional<Result<AgentOutcome>> result;
  std::string failure;  // the text of an aborted task
  StopSignal done;
};

// `stop_supervisor` fires stop_sender and then waits for the task's `done` signal.
struct SupervisorEntry {
  std::shared_ptr<TaskState> task;
  StopSignal stop_sender;
};

// `ended` is written by the completion handler, so it is read here under the task's mutex.
bool task_ended(const SupervisorEntry& entry) {
  std::lock_guard<std::mutex> hold(entry.task->mutex);
  return entry.task->ended;
}

// Runs the binding's supervisor and keeps its result in `task`.
asio::awaitable<void> supervisor_task(SupervisorSettings settings, StopSignal stop_signal,
                                      std::shared_ptr<TaskState> task) {
  auto running = run_supervisor(std::move(settings), std::move(stop_signal));
  Result<AgentOutcome> result = co_await std::move(running);
  std::lock_guard<std::mutex> hold(task->mutex);
  task->result.emplace(std::move(result));
}

std::shared_ptr<TaskState> spawn_supervisor(const asio::any_io_executor& executor,
                                            SupervisorSettings settings, StopSignal stop) {
  auto task = std::make_shared<TaskState>();
  // The completion handler runs after the coroutine returned or threw. An exception clears any
  // stored result and keeps its text in `failure`; the lock is released before `done` fires.
  asio::co_spawn(executor, supervisor_task(std::move(settings), std::move(stop), task),
                 [task](std::exception_ptr error) {
                   {
                     std::lock_guard<std::mutex> hold(task->mutex);
                     task->ended = true;
                     if (error) {
                       task->result.reset();
                       try {
                         std::rethrow_exception(error);
                       } catch (const std::exception& e) {
                         task->failure = e.what();
                       } catch (...) {
                         task->failure = "the task aborted";
                       }
                     } else if (!task->result) {
                       // Covers a normal return that stored no result, so that `failure` always
                       // explains a missing result.
                       task->failure = "the task ended without a result";
                     }
                   }
                   task->done.fire();
                 });
  return task;
}

// Fires the stop, waits for the end, then logs a failure or an error result; a successful outcome
// is not logged. The entry comes by value, so the caller has already taken it out of the map.
asio::awaitable<void> stop_supervisor(std::string agent_id, SupervisorEntry entry) {
  entry.stop_sender.fire();
  auto ending = entry.task->done.wait();
  co_await std::move(ending);
  std::lock_guard<std::mutex> hold(entry.task->mutex);
  if (!entry.task->result) {
    log::warn(run_log(), "the binding's supervisor failed: " + entry.task->failure,
              {{"binding", agent_id}});
  } else if (!*entry.task->result) {
    log::warn(
        run_log(),
        "the binding's supervisor ended with an error: " + entry.task->result->error().display(),
        {{"binding", agent_id}});
  }
}

using Supervisors = std::unordered_map<std::string, SupervisorEntry>;

// The order follows the unordered map's iteration, not the ids.
std::vector<std::string> served_ids(const Supervisors& supervisors) {
  std::vector<std::string> ids;
  ids.reserve(supervisors.size());
  for (const auto& [id, entry] : supervisors)
    ids.push_back(id);
  return ids;
}

// Ids are collected first and extracted afterwards, because extracting during the loop would
// invalidate its iterator. Revoked is logged at info; Stopped and other successful outcomes are
// silent.
void reap(Supervisors& supervisors) {
  std::vector<std::string> ended;
  for (const auto& [id, entry] : supervisors) {
    if (task_ended(entry)) ended.push_back(id);
  }
  for (const std::string& id : ended) {
    auto node = supervisors.extract(id);
    TaskState& task = *node.mapped().task;
    std::lock_guard<std::mutex> hold(task.mutex);
    if (!task.result) {
      log::warn(run_log(), "the binding's supervisor failed: " + task.failure, {{"binding", id}});
    } else if (!*task.result) {
      log::warn(run_log(), "the binding's supervisor ended: " + task.result->error().display(),
                {{"binding", id}});
    } else if (**task.result == AgentOutcome::Revoked) {
      log::info(run_log(),
                "revoked on the portal; waiting for a new link of that database, the others go on",
                {{"binding", id}});
    }
  }
}

// A key another account wrote is served, but the person running the agent hears of it: the next
// enrolment deletes it as planted, and the link with it.
void warn_if_key_untrusted(const std::filesystem::path& dir, const std::string& id) {
  // Both an error from the ownership check and a trusted owner skip the warning.
  auto trusted = owner_is_trusted(agent_key_path(dir));
  if (!trusted || *trusted) return;
  log::warn(run_log(),
            "agent.key was not written by an administrator or the service; the next enrolment "
            "deletes it as planted and this link with it",
            {{"binding", id}});
}

// A binding folder that no supervisor serves (its key or state unreadable, or beyond the limit)
// must not go on showing the "connected" or "connecting" its last supervisor wrote: it shows
// "offline", the rest of its status (the last heartbeat among it) as it was. Nothing is written
// into a folder without a status file, and a "revoked" one stays as it is.
void mark_unserved(const StateDir& state_dir, const Supervisors& supervisors) {
  // If the links folder cannot be read, no status is changed.
  auto folders = read_links_folder(state_dir);
  if (!folders) return;
  for (const StateDir& folder : *folders) {
    if (supervisors.contains(folder.path.filename().string())) continue;
    auto status = read_status(folder.path);
    // Skips folders whose status cannot be read and folders without a status file.
    if (!status || !*status) continue;
    Status shown = std::move(**status);
    // Only connected and connecting are rewritten; revoked, offline and any other state are left
    // alone.
    if (shown.state != agent_state_name(AgentState::Connected) &&
        shown.state != agent_state_name(AgentState::Connecting)) {
      continue;
    }
    shown.state = std::string(agent_state_name(AgentState::Offline));
    shown.active_tunnels.clear();
    shown.relay.reset();
    auto written = write_status(folder.path, shown);
    // NotFound is ignored, since the folder may have been removed between the read and the write.
    if (!written && written.error().kind() != ErrorKind::NotFound) {
      log::warn(run_log(), "cannot write status.json: " + written.error().display(),
                {{"binding", folder.path.filename().string()}});
    }
  }
}

// Ended tasks are reaped first, so their bindings can start again in this same pass. Supervisors
// whose binding left the disk are then stopped one by one, each awaited before its folder is
// cleaned. New bindings start last. If loading fails, running supervisors are left untouched.
asio::awaitable<void> run_pass(const StateDir& state_dir, Supervisors& supervisors,
                               const SettingsBuilder& settings) {
  reap(supervisors);
  auto loaded = load_bindings(state_dir);
  if (!loaded) {
    log::warn(run_log(), "cannot read the bindings: " + loaded.error().display());
  } else {
    std::set<std::string> on_disk;
    for (const LoadedBinding& binding : *loaded)
      on_disk.insert(binding.state.agent_id);
    std::vector<std::string> gone;
    for (const auto& [id, entry] : supervisors) {
      if (!on_disk.contains(id)) gone.push_back(id);
    }
    for (const std::string& id : gone) {
      auto node = supervisors.extract(id);
      log::info(run_log(), "the binding left this computer; stopping its endpoint",
                {{"binding", id}});
      auto stopping = stop_supervisor(id, std::move(node.mapped()));
      co_await std::move(stopping);
      // Runs only after the supervisor has stopped, so nothing writes into the folder while it is
      // cleaned.
      clean_stale_binding(state_dir, id);
    }
    auto executor = co_await asio::this_coro::executor;
    for (const LoadedBinding& binding : *loaded) {
      const std::string& id = binding.state.agent_id;
      if (supervisors.contains(id)) continue;
      // The limit counts running supervisors, so a binding skipped now is tried again on a later
      // pass once a slot frees up.
      if (supervisors.size() >= kMaxBindings) {
        log::warn(
            run_log(),
            fmt::format("more than {} bindings on disk; this one is not served", kMaxBindings),
            {{"binding", id}});
        continue;
      }
      log::info(
          run_log(), "starting the binding",
          {{"binding", id}, {"database", binding.state.database_id}, {"name", binding.state.name}});
      warn_if_key_untrusted(binding.dir.path, id);
      StopSignal stop;
      SupervisorEntry entry;
      entry.task = spawn_supervisor(executor, settings(binding.dir), stop);
      entry.stop_sender = stop;
      supervisors.emplace(id, std::move(entry));
    }
  }
  mark_unserved(state_dir, supervisors);
  write_aggregate_status(state_dir, served_ids(supervisors));
}

// A notice without a reply means the binding was linked again: only its supervisor is stopped, and
// the next pass restarts it from disk. With a reply, the binding is stopped, its folder removed,
// and the answer is true (removed), false (no such binding) or the error text.
asio::awaitable<void> handle_notice(const StateDir& state_dir, Supervisors& supervisors,
                                    BindingNotice notice) {
  const std::string& id = notice.agent_id;
  auto node = supervisors.extract(id);
  if (!notice.reply) {
    if (!node.empty()) {
      log::info(run_log(), "linked again; restarting this binding's endpoint", {{"binding", id}});
      auto stopping = stop_supervisor(id, std::move(node.mapped()));
      co_await std::move(stopping);
    }
    co_return;
  }
  if (!node.empty()) {
    auto stopping = stop_supervisor(id, std::move(node.mapped()));
    co_await std::move(stopping);
  }
  auto removed = remove_binding_dir(state_dir, id);
  RemovalAnswer answer;
  if (!removed) {
    const std::string text = removed.error().display();
    log::warn(run_log(), "could not remove the binding: " + text, {{"binding", id}});
    answer = text;
  } else if (*removed) {
    log::info(run_log(), "removed from this computer", {{"binding", id}});
    answer = true;
  } else {
    log::info(run_log(), "no such binding to remove", {{"binding", id}});
    answer = false;
  }
  // The send's result is ignored: if the poster already gave up waiting, the answer is simply
  // dropped.
  notice.reply->send(std::move(answer));
}

asio::awaitable<Result<AgentOutcome>> run_bindings(std::chrono::milliseconds rescan_period,
                                                   StateDir state_dir, NoticeReceiver notices,
                                                   StopSignal stop, SettingsBuilder settings) {
  // Migration runs before the first scan, so a moved link is served in the first pass.
  auto migrated = migrate_legacy_link(state_dir);
  if (!migrated) {
    log::error(run_log(), "the link of an older version could not be moved into its binding: " +
                              migrated.error().display());
  } else if (*migrated) {
    log::info(run_log(), "the single link of an older version moved into its binding folder",
              {{"binding", **migrated}});
  }

  auto executor = co_await asio::this_coro::executor;
  // Wakes the wait below when the stop trigger fires.
  asio::co_spawn(
      executor,
      [stop, wake = notices.waker()]() -> asio::awaitable<void> {
        // This detached watcher holds its own waker, so it stays valid after `run_bindings`
        // returns.
        auto waiting = stop.wait();
        co_await std::move(waiting);
        wake();
      },
      asio::detached);

  Supervisors supervisors;
  bool notices_open = true;
  std::minstd_rand pick(std::random_device{}());
  enum class Ready { Stop, Notice, SendersGone, Timer };
  while (true) {
    auto passing = run_pass(state_dir, supervisors, settings);
    co_await std::move(passing);

    // The deadline is fixed once per pass; handling a notice breaks out to a new pass, which sets
    // a new deadline.
    const auto deadline = std::chrono::steady_clock::now() + rescan_period;
    while (true) {
      const bool stopping = stop.fired();
      // Once stopping, the wait gets a deadline of now, so it returns at once and Stop is
      // collected.
      const auto until = stopping ? std::chrono::steady_clock::now() : deadline;
      // After SendersGone has been handled, senders are no longer watched; otherwise every later
      // wait would end at once on the same condition.
      auto waiting = notices.wait_until(until, notices_open);
      co_await std::move(waiting);
      // Every event that is ready now; one is taken at random: no fixed priority.
      std::vector<Ready> ready;
      if (stop.fired()) ready.push_back(Ready::Stop);
      if (notices_open && notices.has_notice()) ready.push_back(Ready::Notice);
      if (notices_open && notices.senders_gone()) ready.push_back(Ready::SendersGone);
      if (std::chrono::steady_clock::now() >= deadline) ready.push_back(Ready::Timer);
      // Nothing ready (for example a wake that was not the stop) means waiting again with the same
      // deadline.
      if (ready.empty()) continue;
      // With {Stop, Notice} ready, pick() % 2 chooses one. If Stop is not chosen, it is still
      // fired on the next round and is collected again.
      const Ready chosen = ready[static_cast<std::size_t>(pick()) % ready.size()];
      if (chosen == Ready::Stop) {
        // Entries are moved out and the map cleared first; the supervisors are then stopped one at
        // a time, each awaited before the next.
        std::vector<std::pair<std::string, SupervisorEntry>> entries;
        for (auto& [id, entry] : supervisors)
          entries.emplace_back(id, std::move(entry));
        supervisors.clear();
        for (auto& [id, entry] : entries) {
          auto ending = stop_supervisor(id, std::move(entry));
          co_await std::move(ending);
        }
        co_return AgentOutcome::Stopped;
      }
      if (chosen == Ready::Notice) {
        std::optional<BindingNotice> notice = notices.try_receive();
        if (notice) {
          auto handling = handle_notice(state_dir, supervisors, std::move(*notice));
          co_await std::move(handling);
        }
      } else if (chosen == Ready::SendersGone) {
        notices_open = false;
      }
      // Every event other than Stop leaves the inner loop, so each notice, timeout or SendersGone
      // leads to a fresh `run_pass`.
      break;
    }
  }
}

}  // namespace

asio::awaitable<Result<AgentOutcome>> run_bindings_service(std::chrono::milliseconds rescan_period,
                                                           StateDir state_dir,
                                                           NoticeReceiver notices, StopSignal stop,
                                                           SettingsBuilder settings) {
  // Here the stop comes only from the caller's StopSignal; no signals are installed.
  auto running = run_bindings(rescan_period, std::move(state_dir), std::move(notices),
                              std::move(stop), std::move(settings));
  Result<AgentOutcome> result = co_await std::move(running);
  co_return result;
}

asio::awaitable<Result<AgentOutcome>> run_bindings_console(std::chrono::milliseconds rescan_period,
                                                           StateDir state_dir,
                                                           NoticeReceiver notices, StopSignal stop,
                                                           SettingsBuilder settings) {
  auto executor = co_await asio::this_coro::executor;
  // The console's stop: Ctrl-C, a process supervisor's SIGTERM, the terminal's SIGHUP (on
  // Windows the console window closing).
  asio::signal_set interrupts(executor);
  asio::error_code added;
  // Adding stops at the first signal that fails. If any fails, stop is fired before the run
  // starts, so `run_bindings` stops its supervisors at its first wait.
  for (const int signal : platform::console_stop_signals()) {
    if (!added) interrupts.add(signal, added);
  }
  if (added) {
    stop.fire();
  } else {
    interrupts.async_wait([stop](const asio::error_code& ec, int) {
      // Cancelling the wait at the end completes it with operation_aborted, which must not fire
      // stop.
      if (ec != asio::error::operation_aborted) stop.fire();
    });
  }
  auto running = run_bindings(rescan_period, std::move(state_dir), std::move(notices), stop,
                              std::move(settings));
  Result<AgentOutcome> result = co_await std::move(running);
  asio::error_code ignored;
  // Cancelling lets the pending signal handler complete before `interrupts` is destroyed.
  interrupts.cancel(ignored);
  co_return result;
}

// Removes a binding folder only when it is a real directory (symlink_status does not follow a
// link), its state and key read as absent, and its status does not show revoked. Any read error
// leaves the folder in place.
void clean_stale_binding(const StateDir& state_dir, std::string_view agent_id) {
  auto dir = binding_dir(state_dir, agent_id);
  if (!dir) return;
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir->path, ec))) return;
  auto state = read_state(dir->path);
  // Goes on only if the read succeeded and found no state; an error or a present state keeps the
  // folder.
  if (!state || *state) return;
  auto key = read_agent_key(dir->path);
  if (!key || *key) return;
  auto status = read_status(dir->path);
  if (status && *status && (*status)->state == "revoked") return;
  auto removed = remove_binding_dir(state_dir, agent_id);
  if (!removed) {
    log::warn(run_log(),
              "a stale binding folder could not be removed: " + removed.error().display(),
              {{"binding", std::string(agent_id)}});
  }
}

// Posts without a reply: the runner restarts the binding's supervisor, and nobody waits for the
// outcome.
Result<void> hand_link_to_service(const NoticeSender& notices, std::string_view agent_id) {
  BindingNotice notice;
  notice.agent_id = std::string(agent_id);
  if (!notices.post(std::move(notice))) return fail(Error("the service is stopping"));
  return {};
}

// Blocks the calling thread for up to `limit`. A refused post gives "the service is stopping"; no
// answer in time gives a timeout error; a bool answer says whether the folder was removed; a text
// answer becomes the error.
Result<bool> hand_removal_to_service(const NoticeSender& notices, std::string_view agent_id,
                                     std::chrono::milliseconds limit) {
  ReplyChannel channel = reply_channel();
  BindingNotice notice;
  notice.agent_id = std::string(agent_id);
  notice.reply.emplace(std::move(channel.sender));
  if (!notices.post(std::move(notice))) return fail(Error("the service is stopping"));
  // Returns early with none if the notice is destroyed unhandled, for instance when the receiver
  // goes with the notice still queued, because dropping its reply sender marks the sender gone.
  auto answer = channel.receiver.wait_for(limit);
  if (!answer) return fail(Error("the service did not finish the removal in time"));
  if (const bool* removed = std::get_if<bool>(&*answer)) return *removed;
  return fail(Error(std::get<std::string>(*answer)));
}

}  // namespace wendrel
