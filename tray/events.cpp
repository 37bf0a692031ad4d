/*
 * The locked queue behind EventProxy: posts append under the mutex, the loop takes from the front,
 * and close drops queued events and refuses later posts.
 */
#include "tray/events.hpp"

namespace wendrel::tray {

bool EventQueue::post(UserEvent event) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    was_empty = events_.empty();
    events_.push_back(std::move(event));
  }
  // Wake runs outside the lock and only when the queue was empty, so a burst of posts wakes the
  // loop once.
  if (was_empty && wake_) wake_();
  return true;
}

std::optional<UserEvent> EventQueue::take() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  UserEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

bool EventQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace wendrel::tray
