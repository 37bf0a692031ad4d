// The binding runner: keeps every binding of the computer served, one supervisor per usable
// binding folder (at most `kMaxBindings`), and takes the binding notices of the link pipe.
//
// Log target `wendrel_agent::run`; events about one binding carry the field `binding`.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/agent.hpp"
#include "runtime/state_dir.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/result.hpp"

namespace wendrel {

inline constexpr std::string_view kRunLogTarget = "wendrel_agent::run";
inline constexpr std::size_t kMaxBindings = 8;

// The runner's answer to a removal: the removed flag (false: no such binding) or an error text.
using RemovalAnswer = std::variant<bool, std::string>;

namespace detail {
struct ReplyState;
struct NoticeState;
}  // namespace detail

// The sending end of a one-shot reply channel. Dropping it unanswered tells the receiver.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplyState> state);
  ReplySender(ReplySender&& other) noexcept;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Sends the answer once; false when the receiver is gone (the answer is dropped).
  bool send(RemovalAnswer answer);

 private:
  void drop();
  std::shared_ptr<detail::ReplyState> state_;
};

// The receiving end of a one-shot reply channel; waits synchronously.
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState> state);
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver();

  // The answer, or none when `limit` passed or the sender was dropped unanswered.
  std::optional<RemovalAnswer> wait_for(std::chrono::milliseconds limit);

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
};
ReplyChannel reply_channel();

// The link pipe's message to the runner. Without `reply`: the binding was linked and is to be
// (re)started; with it: remove the binding and answer.
struct BindingNotice {
  std::string agent_id;
  std::optional<ReplySender> reply;
};

// A sending end of the notice queue; copies are further senders. Posting never blocks.
class NoticeSender {
 public:
  explicit NoticeSender(std::shared_ptr<detail::NoticeState> state);
  NoticeSender(const NoticeSender& other);
  NoticeSender& operator=(const NoticeSender& other);
  NoticeSender(NoticeSender&& other) noexcept;
  NoticeSender& operator=(NoticeSender&& other) noexcept;
  ~NoticeSender();

  // False (the notice is dropped) when the receiver is gone.
  bool post(BindingNotice notice) const;

 private:
  void release();
  std::shared_ptr<detail::NoticeState> state_;
};

// What a wait on the queue found.
enum class NoticeEvent { Notice, SendersGone, Woken, Timeout };

// The one receiving end of the notice queue.
class NoticeReceiver {
 public:
  explicit NoticeReceiver(std::shared_ptr<detail::NoticeState> state);
  NoticeReceiver(NoticeReceiver&&) noexcept = default;
  NoticeReceiver(const NoticeReceiver&) = delete;
  NoticeReceiver& operator=(const NoticeReceiver&) = delete;
  ~NoticeReceiver();

  // The next notice, if one is queued.
  std::optional<BindingNotice> try_receive();
  bool has_notice() const;
  // True once every sender is gone and nothing is queued.
  bool senders_gone() const;
  // Waits until a notice is queued, every sender is gone (only when `watch_senders`), `wake` is
  // called, or `deadline` passes. Returns the first that holds.
  asio::awaitable<NoticeEvent> wait_until(std::chrono::steady_clock::time_point deadline,
                                          bool watch_senders);
  // Ends a wait in progress (or the next one) with `Woken`; any thread.
  void wake() const;
  // A function that calls `wake`, usable after the receiver is gone (it then does nothing).
  std::function<void()> waker() const;

 private:
  std::shared_ptr<detail::NoticeState> state_;
};

struct NoticeQueue {
  NoticeSender sender;
  NoticeReceiver receiver;
};
NoticeQueue notice_queue();

// Runs the bindings until `stop` fires; always ends with success ("Stopped").
asio::awaitable<Result<AgentOutcome>> run_bindings_service(std::chrono::milliseconds rescan_period,
                                                           StateDir state_dir,
                                                           NoticeReceiver notices, StopSignal stop,
                                                           SettingsBuilder settings);

// As `run_bindings_service`, stopped by the console's first stop signal (Ctrl-C's SIGINT, SIGTERM
// or SIGHUP; see platform::console_stop_signals) as well as by `stop`; when these cannot be watched
// the runner stops at once.
asio::awaitable<Result<AgentOutcome>> run_bindings_console(std::chrono::milliseconds rescan_period,
                                                           StateDir state_dir,
                                                           NoticeReceiver notices, StopSignal stop,
                                                           SettingsBuilder settings);

// Removes the folder of a gone binding when it is stale: a directory without `agent.key` and
// `state.json` whose status is not "revoked". Failures are logged.
void clean_stale_binding(const StateDir& state_dir, std::string_view agent_id);

// Posts a linked notice and returns at once. Error: "the service is stopping".
Result<void> hand_link_to_service(const NoticeSender& notices, std::string_view agent_id);

// Posts a removal notice and waits at most `limit` for the answer. Errors: the answer's text;
// "the service did not finish the removal in time"; "the service is stopping".
Result<bool> hand_removal_to_service(const NoticeSender& notices, std::string_view agent_id,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace wendrel
