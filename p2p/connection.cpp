/*
 * Connection is a thin handle over a shared ConnectionKeep that owns the ConnectionState. Reads of
 * ids, protocol, path and close reason go straight to the state; stream opening, accepting and
 * closing run on the state's strand. Stream halves hold the same keep, so the state lives while
 * any handle or stream does. When the last keep goes, its destructor posts released() to the
 * strand so the state learns nobody wants the connection.
 */
#include "p2p/connection.hpp"

#include <asio/post.hpp>

#include "p2p/connection_keep.hpp"
#include "p2p/connection_state.hpp"
#include "p2p/stream_state.hpp"

namespace wendrel::p2p {

namespace detail {

ConnectionKeep::~ConnectionKeep() {
  auto strand = state_->strand();
  // The state pointer moves into the posted task, so the state stays alive until released() runs
  // on its strand even though the keep is gone.
  asio::post(strand, [state = std::move(state_)] { state->released(); });
}

}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionKeep> keep) : keep_(std::move(keep)) {}

EndpointId Connection::remote_id() const {
  return keep_->state()->remote_id();
}

std::string Connection::alpn() const {
  return keep_->state()->alpn();
}

namespace {

using StreamStep =
    asio::awaitable<Result<std::shared_ptr<detail::StreamState>>> (detail::ConnectionState::*)();

// Runs `step` (accepting or opening a stream) on the connection's strand; the stream's two
// halves keep the connection.
asio::awaitable<Result<BiStream>> bi_stream(std::shared_ptr<detail::ConnectionKeep> keep,
                                            StreamStep step) {
  auto state = keep->state();
  // The step runs on the connection's strand; the lambda captures keep, so the connection stays
  // wanted for as long as the step waits.
  auto op = detail::on_strand<Result<BiStream>>(
      state->strand(), [keep, state, step]() -> asio::awaitable<Result<BiStream>> {
        auto stream = co_await (state.get()->*step)();
        if (!stream) co_return std::move(stream).failure();
        co_return BiStream{SendStream(*stream, keep), RecvStream(*stream, keep)};
      });
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  return bi_stream(keep_, &detail::ConnectionState::accept_stream);
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  return bi_stream(keep_, &detail::ConnectionState::open_stream);
}

void Connection::accept_paths() {
  keep_->state()->accept_paths();
}

std::optional<PathInfo> Connection::selected_path() const {
  return keep_->state()->selected_path();
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto state = keep_->state();
  // reason is copied into a string because the caller's view may be gone by the time the posted
  // close runs.
  asio::post(state->strand(), [state, code, reason = std::string(reason)] {
    state->close(code, reason, Error("connection closed"));
  });
}

std::optional<Error> Connection::close_reason() const {
  return keep_->state()->close_reason();
}

asio::strand<asio::any_io_executor> Connection::strand() const {
  return keep_->state()->strand();
}

}  // namespace wendrel::p2p
