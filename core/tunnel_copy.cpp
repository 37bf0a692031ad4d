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

// A socket that always has more to read lets the strand's other work run after each full read:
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

// Client to target: the stream's receiving half into the TCP connection. The received bytes go
// to the socket from where the stream holds them; what the socket does not take now stays there
// until it is writable.
asio::awaitable<Result<void>> stream_to_socket(p2p::RecvStream& recv, asio::ip::tcp::socket& socket,
                                               const TunnelGuard* counters) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::error_code write_error;
  const p2p::RecvStream::Take to_socket =
      [&socket, &write_error](std::span<const std::span<const std::uint8_t>> pieces) {
        std::array<asio::const_buffer, 4> buffers;
        const std::size_t count = std::min(pieces.size(), buffers.size());
        for (std::size_t i = 0; i < count; ++i)
          buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        return socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count),
                                 write_error);
      };
  for (;;) {
    auto reading = recv.read_in_place(to_socket);
    Result<p2p::RecvStream::Taken> taken = co_await std::move(reading);
    if (!taken) co_return std::move(taken).failure();
    if (taken->ended) {
      asio::error_code ec;
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      if (ec) co_return fail(Error::from_code(ec));
      co_return Result<void>();
    }
    if (counters != nullptr && taken->bytes > 0) counters->add_rx(taken->bytes);
    if (would_block(write_error)) {
      asio::error_code ec;
      auto waiting = socket.async_wait(asio::socket_base::wait_write,
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      if (ec) co_return fail(Error::from_code(ec));
    } else if (write_error) {
      co_return fail(Error::from_code(write_error));
    } else if (taken->bytes == 0) {
      co_return fail(Error("write zero", ErrorKind::WriteZero));
    }
    write_error.clear();
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(stopped_error());
  }
}

// Target to client: the TCP connection into the stream's sending half. The socket is read
// straight into the stream's buffer (room a read did not fill goes back), so a quiet tunnel holds
// no buffer for this direction.
asio::awaitable<Result<void>> socket_to_stream(asio::ip::tcp::socket& socket, p2p::SendStream& send,
                                               const TunnelGuard* counters) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::error_code read_error;
  const p2p::SendStream::Fill from_socket =
      [&socket, &read_error](std::span<const std::span<std::uint8_t>> pieces) {
        std::array<asio::mutable_buffer, 4> buffers;
        const std::size_t count = std::min(pieces.size(), buffers.size());
        for (std::size_t i = 0; i < count; ++i)
          buffers[i] = asio::buffer(pieces[i].data(), pieces[i].size());
        return socket.read_some(std::span<const asio::mutable_buffer>(buffers.data(), count),
                                read_error);
      };
  std::size_t want = kTunnelBufferSize;
  // Tried at once: bytes are often there already (a client sends as soon as it connected).
  bool readable = true;
  for (;;) {
    if (!readable) {
      asio::error_code ec;
      auto waiting = socket.async_wait(asio::socket_base::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      if (ec) co_return fail(Error::from_code(ec));
      readable = true;
    }
    read_error.clear();
    auto writing = send.write_in_place(want, from_socket);
    Result<std::size_t> got = co_await std::move(writing);
    if (!got) co_return std::move(got).failure();
    if (would_block(read_error)) {
      readable = false;
      continue;
    }
    if (read_error == asio::error::eof) {
      auto finishing = send.finish();
      Result<void> finished = co_await std::move(finishing);
      co_return finished;
    }
    if (read_error) co_return fail(Error::from_code(read_error));
    if (*got == 0) co_return fail(Error("the socket read nothing", ErrorKind::UnexpectedEof));
    if (counters != nullptr) counters->add_tx(*got);
    // A full read means more is waiting: read more at once, after the strand's other work.
    if (*got == want) {
      want = kTunnelBulkBufferSize;
      co_await take_turn();
    }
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
