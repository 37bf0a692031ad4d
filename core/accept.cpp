// The accept loop of a running endpoint and its connection tasks.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <exception>
#include <utility>

#include "core/agent.hpp"
#include "support/hex.hpp"

namespace wendrel {

// Shared by the loop's completion and the task handle. `signal` is emitted on the strand only.
struct AcceptTask::Control {
  explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

AcceptTask& AcceptTask::operator=(AcceptTask&& other) noexcept {
  if (this != &other) {
    abort();
    control_ = std::move(other.control_);
  }
  return *this;
}

void AcceptTask::abort() {
  if (!control_) return;
  // On the strand, where the loop and the transport's wait it is in run: stopping it there
  // cannot race with either.
  const auto strand = control_->strand;
  asio::post(strand, [control = std::move(control_)] {
    if (!control->finished.load()) control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool AcceptTask::finished() const {
  return !control_ || control_->finished.load();
}

asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::shared_ptr<PassVerifier> verifier,
                                  std::shared_ptr<const EndpointContext> context) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = endpoint->accept();
    std::optional<p2p::Incoming> incoming = co_await std::move(accepting);
    // An attempt that came in as the loop was aborted is not taken: dropping it refuses it.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (!incoming) co_return;  // the endpoint is closed
    asio::co_spawn(executor, serve_connection(std::move(*incoming), verifier, context),
                   asio::detached);
  }
}

AcceptTask spawn_accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                             std::shared_ptr<PassVerifier> verifier,
                             std::shared_ptr<const EndpointContext> context) {
  auto control = std::make_shared<AcceptTask::Control>(endpoint->strand());
  auto ended = [control](std::exception_ptr) { control->finished.store(true); };
  asio::co_spawn(control->strand,
                 accept_loop(std::move(endpoint), std::move(verifier), std::move(context)),
                 asio::bind_cancellation_slot(control->signal.slot(), std::move(ended)));
  return AcceptTask(std::move(control));
}

asio::awaitable<void> serve_connection(p2p::Incoming incoming,
                                       std::shared_ptr<PassVerifier> verifier,
                                       std::shared_ptr<const EndpointContext> context) {
  auto handshake = incoming.accept();
  Result<p2p::Connection> connection = co_await std::move(handshake);
  if (!connection) co_return;  // refused or failed: nothing to tell anybody
  const std::string peer_id = to_hex(connection->remote_id());
  // The tunnels run on their connection's strand: their stream calls complete in place.
  const asio::any_io_executor executor = connection->strand();
  for (;;) {
    auto next = connection->accept_bi();
    Result<p2p::BiStream> stream = co_await std::move(next);
    if (!stream) co_return;  // the connection can carry no more streams
    asio::co_spawn(executor,
                   run_stream_task(peer_id, std::move(stream->send), std::move(stream->recv),
                                   *connection, verifier, context),
                   asio::detached);
  }
}

}  // namespace wendrel
