// The events other threads post to the window program's event loop, and the proxy they post
// through. A post fails once the event loop has ended: a worker takes that as the end of its work.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "support/json.hpp"
#include "support/secret.hpp"
#include "tray/status_model.hpp"

namespace wendrel::tray {

struct ModelEvent {
  StatusModel model;
};
struct MenuEvent {
  std::string id;
};
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  int button = 1;
};
// The page's text as it posted it; it may carry a password.
struct PageTextEvent {
  SecretString text;
};
struct PageMessageEvent {
  Json value;
};
struct RefreshEvent {};
struct ShowWindowEvent {};
struct ConversationEndedEvent {};
struct QuitNowEvent {};
struct ShowModalEvent {
  Json value;
};
struct PaintFallbackEvent {};

using UserEvent =
    std::variant<ModelEvent, MenuEvent, TrayIconEvent, PageTextEvent, PageMessageEvent,
                 RefreshEvent, ShowWindowEvent, ConversationEndedEvent, QuitNowEvent,
                 ShowModalEvent, PaintFallbackEvent>;

// The queue between the posting threads and the event loop.
class EventQueue {
 public:
  // `wake` is called (on the posting thread) when an event arrives in an empty queue; the event
  // loop then takes the events on its own thread.
  explicit EventQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  // Adds the event; false once the queue is closed.
  bool post(UserEvent event);
  // The next event, if any.
  std::optional<UserEvent> take();
  // Ends the queue: later posts fail, queued events are dropped.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::deque<UserEvent> events_;
  bool closed_ = false;
  std::function<void()> wake_;
};

// What workers hold to post to the event loop; copies share the queue.
class EventProxy {
 public:
  EventProxy() = default;
  explicit EventProxy(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}
  bool post(UserEvent event) const { return queue_ != nullptr && queue_->post(std::move(event)); }

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace wendrel::tray
