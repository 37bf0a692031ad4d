// The answer channel of a running conversation: the event loop sends the page's answer lines
// (a second-factor code, a database choice, the cancel line), the conversation worker receives
// them. Dropping the sender closes the channel. Lines are held as secrets: an answer may carry
// a code.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "support/secret.hpp"

namespace wendrel::tray {

namespace detail {
struct AnswerQueue;
}

class AnswerSender {
 public:
  explicit AnswerSender(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  AnswerSender& operator=(AnswerSender&&) noexcept;
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  // Closes the channel.
  ~AnswerSender();

  // Queues a complete line; false when the receiver has gone.
  bool send(SecretString line) const;

 private:
  void close();
  std::shared_ptr<detail::AnswerQueue> queue_;
};

class AnswerReceiver {
 public:
  explicit AnswerReceiver(std::shared_ptr<detail::AnswerQueue> queue) : queue_(std::move(queue)) {}
  AnswerReceiver(AnswerReceiver&&) noexcept = default;
  AnswerReceiver& operator=(AnswerReceiver&&) noexcept = default;
  AnswerReceiver(const AnswerReceiver&) = delete;
  AnswerReceiver& operator=(const AnswerReceiver&) = delete;
  ~AnswerReceiver();

  // Waits without a time limit for the next line; none once the channel is closed and empty.
  std::optional<SecretString> receive() const;
  // The next line when one is waiting, without waiting.
  std::optional<SecretString> try_receive() const;

 private:
  std::shared_ptr<detail::AnswerQueue> queue_;
};

std::pair<AnswerSender, AnswerReceiver> make_answer_channel();

}  // namespace wendrel::tray
