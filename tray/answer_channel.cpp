/*
 * Two ends share one AnswerQueue made by make_answer_channel. send appends a line under the mutex
 * and wakes waiters. receive blocks until a line arrives or the sender closes. Each end's
 * destruction sets its flag so the other end stops.
 */
#include "tray/answer_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace wendrel::tray {
namespace detail {

// Every field is read and written only while `mutex` is held.
struct AnswerQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<SecretString> lines;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

AnswerSender& AnswerSender::operator=(AnswerSender&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

AnswerSender::~AnswerSender() {
  close();
}

void AnswerSender::close() {
  if (!queue_) return;
  {
    const std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  // The notify comes after unlocking and wakes a receiver blocked in receive, which then takes
  // what is left and after that gets none.
  queue_->changed.notify_all();
  queue_.reset();
}

bool AnswerSender::send(SecretString line) const {
  if (!queue_) return false;
  {
    const std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    queue_->lines.push_back(std::move(line));
  }
  queue_->changed.notify_all();
  return true;
}

// Clearing drops the queued secrets at once, and receiver_gone makes every later send return
// false.
AnswerReceiver::~AnswerReceiver() {
  if (!queue_) return;
  const std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->lines.clear();
}

std::optional<SecretString> AnswerReceiver::receive() const {
  std::unique_lock lock(queue_->mutex);
  // The predicate rechecks after spurious wakeups; lines queued before the sender closed are still
  // handed out first.
  queue_->changed.wait(lock, [&] { return !queue_->lines.empty() || queue_->sender_gone; });
  if (queue_->lines.empty()) return std::nullopt;
  SecretString line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

std::optional<SecretString> AnswerReceiver::try_receive() const {
  const std::lock_guard lock(queue_->mutex);
  if (queue_->lines.empty()) return std::nullopt;
  SecretString line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

std::pair<AnswerSender, AnswerReceiver> make_answer_channel() {
  auto queue = std::make_shared<detail::AnswerQueue>();
  return {AnswerSender(queue), AnswerReceiver(queue)};
}

}  // namespace wendrel::tray
