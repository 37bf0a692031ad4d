/*
 * Implements the two stream halves as handles onto a shared StreamState. Each read or write copies
 * the state pointer and runs its loop on the connection's strand through on_strand. There it
 * either moves bytes between the caller and the state's buffers or waits on the readable or
 * writable Signal and checks again. The results tell the connection what to do next through
 * consumed, want_send, stop_receiving and reset_stream. Releasing a handle never touches the state
 * from the caller's thread: it posts its last work to the strand, moving the state and keep
 * pointers into that task so both live until it has run.
 */
#include "p2p/stream.hpp"

#include <algorithm>
#include <array>
#include <asio/post.hpp>

#include "p2p/connection_keep.hpp"
#include "p2p/connection_state.hpp"
#include "p2p/stream_state.hpp"

namespace wendrel::p2p {
namespace {

// The error that every call on an empty half gives, whether default-constructed or moved-from.
Error not_open() {
  return Error("the stream half is not open", ErrorKind::InvalidInput);
}

}  // namespace

RecvStream::RecvStream(std::shared_ptr<detail::StreamState> state,
                       std::shared_ptr<detail::ConnectionKeep> keep)
    : state_(std::move(state)), keep_(std::move(keep)) {}

// Releases what this half held before taking the other's, so an assigned-over half still sends its
// stop. The self-check keeps a self-move from releasing the state it would then take.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    keep_ = std::move(other.keep_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  release();
}

// Does nothing on an empty half; otherwise both pointers move into a strand task, so the
// StreamState and its connection outlive stop_receiving, and this handle is left empty.
void RecvStream::release() {
  if (!state_) return;
  auto strand = state_->conn->strand();
  asio::post(strand, [state = std::move(state_), keep = std::move(keep_)] {
    state->conn->stop_receiving(*state);
  });
}

// -1 stands for an empty half.
std::int64_t RecvStream::id() const {
  return state_ ? state_->id : -1;
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  if (!state_) co_return fail(not_open());
  // The coroutine holds its own copy of the state pointer, which keeps the stream alive if this
  // handle is moved or released while the read is pending.
  auto st = state_;
  auto op = detail::on_strand<Result<std::size_t>>(
      st->conn->strand(), [st, buffer]() -> asio::awaitable<Result<std::size_t>> {
        for (;;) {
          // Buffered bytes are checked before FIN and errors, so data that arrived before a reset
          // or the end of the connection is still read.
          if (!st->received.empty()) {
            std::size_t n = st->received.pop(buffer);
            st->conn->consumed(*st, n);
            co_return n;
          }
          if (st->fin_received || buffer.empty()) co_return std::size_t{0};
          if (st->recv_error) co_return fail(*st->recv_error);
          // A wake only means the state may have changed, so the loop checks everything again;
          // false means this wait was cancelled.
          bool woke = co_await st->readable.wait();
          if (!woke) {
            co_return fail(Error("read cancelled", ErrorKind::Cancelled));
          }
        }
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<RecvStream::Taken>> RecvStream::read_in_place(Take take) {
  if (!state_) co_return fail(not_open());
  auto st = state_;
  auto op = detail::on_strand<Result<Taken>>(
      st->conn->strand(), [st, take = std::move(take)]() -> asio::awaitable<Result<Taken>> {
        for (;;) {
          if (!st->received.empty()) {
            std::array<std::span<const std::uint8_t>, 4> pieces;
            const std::size_t count = st->received.peek(pieces);
            // The count `take` reports is capped at what is buffered: if take returns 5000 with
            // 3000 held, 3000 are consumed.
            const std::size_t n =
                std::min(take(std::span<const std::span<const std::uint8_t>>(pieces.data(), count)),
                         st->received.size());
            st->received.consume(n);
            // A take of 0 consumes nothing and returns Taken{0, false} at once, without waiting
            // for more bytes.
            if (n > 0) st->conn->consumed(*st, n);
            co_return Taken{n, false};
          }
          // The end is reported only once nothing is buffered, so `ended` is never set together
          // with a nonzero byte count.
          if (st->fin_received) co_return Taken{0, true};
          if (st->recv_error) co_return fail(*st->recv_error);
          bool woke = co_await st->readable.wait();
          if (!woke) {
            co_return fail(Error("read cancelled", ErrorKind::Cancelled));
          }
        }
      });
  co_return co_await std::move(op);
}

SendStream::SendStream(std::shared_ptr<detail::StreamState> state,
                       std::shared_ptr<detail::ConnectionKeep> keep)
    : state_(std::move(state)), keep_(std::move(keep)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // As in RecvStream, the current state is released first; done_ and reset_ travel with the
    // state they describe.
    release();
    state_ = std::move(other.state_);
    keep_ = std::move(other.keep_);
    done_ = other.done_;
    reset_ = other.reset_;
  }
  return *this;
}

SendStream::~SendStream() {
  release();
}

void SendStream::release() {
  if (!state_) return;
  auto strand = state_->conn->strand();
  if (done_) {
    // Dropped on the strand, after whatever finish() or reset() queued there.
    asio::post(strand, [state = std::move(state_), keep = std::move(keep_)] {});
    return;
  }
  // Released without finish: a graceful end, the bytes written still go out.
  asio::post(strand, [state = std::move(state_), keep = std::move(keep_)] {
    // Skipped when a FIN was already asked for or the send side has failed; otherwise want_send
    // lets the writer send the remaining bytes and then the FIN.
    if (!state->fin_requested && !state->send_error) {
      state->fin_requested = true;
      state->conn->want_send(*state);
    }
  });
}

std::int64_t SendStream::id() const {
  return state_ ? state_->id : -1;
}

asio::awaitable<Result<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> bytes) {
  if (!state_) co_return fail(not_open());
  auto st = state_;
  auto op = detail::on_strand<Result<std::size_t>>(
      st->conn->strand(), [st, bytes]() -> asio::awaitable<Result<std::size_t>> {
        // The limit is read once per call, and a write takes only what fits under it. With a limit
        // of 1000, 900 held and 300 offered, it takes 100 and returns 100.
        const std::size_t limit = st->conn->send_buffer_limit();
        for (;;) {
          if (st->send_error) co_return fail(*st->send_error);
          // A write after a FIN was requested, by finish() or a release, fails instead of waiting.
          if (st->fin_requested) {
            co_return fail(Error("write after finish", ErrorKind::InvalidInput));
          }
          if (bytes.empty()) co_return std::size_t{0};
          std::size_t held = st->sending.held();
          if (held < limit) {
            std::size_t n = std::min(limit - held, bytes.size());
            st->sending.append(bytes.first(n));
            st->conn->want_send(*st);
            co_return n;
          }
          // Waits only while the buffer is full; the wake re-runs every check, so an error or
          // reset that arrives meanwhile ends the write.
          bool woke = co_await st->writable.wait();
          if (!woke) {
            co_return fail(Error("write cancelled", ErrorKind::Cancelled));
          }
        }
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::size_t>> SendStream::write_in_place(std::size_t max, Fill fill) {
  if (!state_) co_return fail(not_open());
  auto st = state_;
  auto op = detail::on_strand<Result<std::size_t>>(
      st->conn->strand(),
      [st, max, fill = std::move(fill)]() -> asio::awaitable<Result<std::size_t>> {
        const std::size_t limit = st->conn->send_buffer_limit();
        for (;;) {
          if (st->send_error) co_return fail(*st->send_error);
          if (st->fin_requested) {
            co_return fail(Error("write after finish", ErrorKind::InvalidInput));
          }
          if (max == 0) co_return std::size_t{0};
          const std::size_t held = st->sending.held();
          if (held < limit) {
            std::array<std::span<std::uint8_t>, 4> pieces;
            // The room asked for is capped by both the space under the limit and `max`; `offered`
            // sums the pieces room() gave back and caps what fill may claim.
            const std::size_t count = st->sending.room(std::min(limit - held, max), pieces);
            std::size_t offered = 0;
            for (std::size_t i = 0; i < count; ++i)
              offered += pieces[i].size();
            const std::size_t n = std::min(
                fill(std::span<const std::span<std::uint8_t>>(pieces.data(), count)), offered);
            // Commits only the n bytes fill reported; a fill of 0 commits nothing and returns 0
            // without calling want_send.
            st->sending.commit(n);
            if (n > 0) st->conn->want_send(*st);
            co_return n;
          }
          bool woke = co_await st->writable.wait();
          if (!woke) {
            co_return fail(Error("write cancelled", ErrorKind::Cancelled));
          }
        }
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> SendStream::finish() {
  if (!state_) co_return fail(not_open());
  // Set before the strand work, so a later release of this handle only drops its references
  // instead of queueing a FIN of its own.
  done_ = true;
  auto st = state_;
  auto op =
      detail::on_strand<Result<void>>(st->conn->strand(), [st]() -> asio::awaitable<Result<void>> {
        if (st->send_error) co_return fail(*st->send_error);
        // A second finish() changes nothing and still succeeds, unless a send error has been set.
        if (!st->fin_requested) {
          st->fin_requested = true;
          st->conn->want_send(*st);
        }
        co_return Result<void>();
      });
  co_return co_await std::move(op);
}

void SendStream::reset(std::uint64_t code) {
  // Only the first reset() through this handle posts. The handle keeps its pointers, so the task
  // gets copies of them.
  if (!state_ || reset_) return;
  reset_ = true;
  done_ = true;
  asio::post(state_->conn->strand(),
             [state = state_, keep = keep_, code] { state->conn->reset_stream(*state, code); });
}

}  // namespace wendrel::p2p
