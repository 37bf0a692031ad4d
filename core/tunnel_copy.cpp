#include "core/tunnel_copy.hpp"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace wendrel {
namespace {

// The two directions of one copy, and how they are joined. Touched on the strand only.
struct CopyJoin {
  explicit CopyJoin(const asio::any_io_executor& executor) : all_done(executor) {
    all_done.expires_at(asio::steady_timer::time_point::max());
  }

  asio::steady_timer all_done;  // cancelled when both directions have ended
  int running = 2;
  std::array<bool, 2> ended{false, false};
  std::array<asio::cancellation_signal, 2> stop;
  std::optional<Error> error;  // the first direction's error
};

// The socket is non-blocking: an operation that cannot go on at once says so, and the direction
// then waits for the socket to be ready. Most reads and writes complete at once, without a
// round through the scheduler.
bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A direction's buffer: small at first, grown once to the bulk size after a read filled it.
void grow_after(std::vector<std::uint8_t>& buffer, std::size_t got) {
  if (got == buffer.size() && buffer.size() < kTunnelBulkBufferSize) {
    buffer.resize(kTunnelBulkBufferSize);
  }
}

// A socket that always has more to read lets the strand's other work run after each full buffer:
// the connection's other tunnels, tunnels being opened and the packets that came in
// (acknowledgements among them). Otherwise one busy tunnel holds the connection until its stream's
// send buffer is full. (The other direction needs no turns: it empties what one batch of packets
// brought and then waits for the next.)
asio::awaitable<void> take_turn() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

Error stopped_error() {
  return Error("the other direction failed", ErrorKind::Cancelled);
}

// Client to target: the stream's receiving half into the TCP connection.
asio::awaitable<Result<void>> stream_to_socket(p2p::RecvStream& recv, asio::ip::tcp::socket& socket,
                                               const TunnelGuard* counters) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buffer(kTunnelBufferSize);
  for (;;) {
    auto reading = recv.read_some(std::span<std::uint8_t>(buffer));
    Result<std::size_t> got = co_await std::move(reading);
    if (!got) co_return std::move(got).failure();
    if (*got == 0) {
      asio::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (ec) co_return fail(Error::from_code(ec));
      co_return Result<void>();
    }
    if (*got > buffer.size()) {
      co_return fail(Error("stream read more bytes than requested", ErrorKind::InvalidData));
    }
    if (counters != nullptr) counters->add_rx(*got);
    std::size_t written = 0;
    while (written < *got) {
      asio::error_code ec;
      const std::size_t n =
          socket.write_some(asio::buffer(buffer.data() + written, *got - written), ec);
      if (would_block(ec)) {
        auto waiting = socket.async_wait(asio::socket_base::wait_write,
                                         asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(waiting);
        if (ec) co_return fail(Error::from_code(ec));
        continue;
      }
      if (ec) co_return fail(Error::from_code(ec));
      if (n == 0) co_return fail(Error("write zero", ErrorKind::WriteZero));
      written += n;
    }
    grow_after(buffer, *got);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(stopped_error());
  }
}

// Target to client: the TCP connection into the stream's sending half.
asio::awaitable<Result<void>> socket_to_stream(asio::ip::tcp::socket& socket, p2p::SendStream& send,
                                               const TunnelGuard* counters) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<std::uint8_t> buffer(kTunnelBufferSize);
  for (;;) {
    asio::error_code ec;
    const std::size_t got = socket.read_some(asio::buffer(buffer), ec);
    if (would_block(ec)) {
      auto waiting = socket.async_wait(asio::socket_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      if (ec) co_return fail(Error::from_code(ec));
      continue;
    }
    if (ec == asio::error::eof) {
      auto finishing = send.finish();
      Result<void> finished = co_await std::move(finishing);
      co_return finished;
    }
    if (ec) co_return fail(Error::from_code(ec));
    std::size_t written = 0;
    while (written < got) {
      auto writing =
          send.write_some(std::span<const std::uint8_t>(buffer).subspan(written, got - written));
      Result<std::size_t> n = co_await std::move(writing);
      if (!n) co_return std::move(n).failure();
      if (*n == 0) co_return fail(Error("write zero", ErrorKind::WriteZero));
      if (*n > got - written) {
        co_return fail(Error("stream wrote more bytes than given", ErrorKind::InvalidData));
      }
      if (counters != nullptr) counters->add_tx(*n);
      written += *n;
    }
    const bool full = got == buffer.size();
    grow_after(buffer, got);
    if (full) co_await take_turn();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(stopped_error());
  }
}

// The completion of direction `index`: the first error stops the other direction; the last
// one to end wakes the copy.
auto on_direction_end(std::shared_ptr<CopyJoin> join, std::size_t index) {
  return [join = std::move(join), index](std::exception_ptr thrown, Result<void> result) {
    join->ended[index] = true;
    --join->running;
    const bool failed = thrown != nullptr || !result;
    if (failed && !join->error) {
      join->error = thrown != nullptr ? Error("tunnel copy failed") : std::move(result).error();
      const std::size_t other = 1 - index;
      if (!join->ended[other]) join->stop[other].emit(asio::cancellation_type::terminal);
    }
    if (join->running == 0) join->all_done.cancel();
  };
}

}  // namespace

asio::awaitable<Result<void>> copy_tunnel(p2p::RecvStream& recv, p2p::SendStream& send,
                                          asio::ip::tcp::socket& socket,
                                          const TunnelGuard* counters) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto join = std::make_shared<CopyJoin>(executor);
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) co_return fail(Error::from_code(ec));

  asio::co_spawn(executor, stream_to_socket(recv, socket, counters),
                 asio::bind_cancellation_slot(join->stop[0].slot(), on_direction_end(join, 0)));
  asio::co_spawn(executor, socket_to_stream(socket, send, counters),
                 asio::bind_cancellation_slot(join->stop[1].slot(), on_direction_end(join, 1)));

  // Both directions refer to the caller's stream halves and socket, so this waits for both,
  // also after an error (the other one was stopped and ends at once).
  while (join->running > 0) {
    asio::error_code ignored;
    auto waiting = join->all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
  }
  if (join->error) co_return fail(std::move(*join->error));
  co_return Result<void>();
}

}  // namespace wendrel
