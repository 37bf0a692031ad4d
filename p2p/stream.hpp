// The two halves of a bidirectional stream. Each half is awaited on its own: a read and a write
// may be pending at once from different tasks. A half is used by one task at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "support/result.hpp"

namespace wendrel::p2p {

namespace detail {
struct StreamState;
class ConnectionKeep;
}  // namespace detail

class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::StreamState> state,
             std::shared_ptr<detail::ConnectionKeep> keep);
  RecvStream(RecvStream&& other) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  // Releasing the half before the end asks the peer to stop sending.
  ~RecvStream();

  // Waits for bytes and puts up to `buffer.size()` of them into `buffer`. 0 means the peer
  // finished the stream (FIN) and every byte was read (or `buffer` is empty). Errors: the peer
  // reset the stream (ErrorKind::ConnectionReset), or the connection or endpoint ended (any other
  // kind); bytes that arrived before the connection ended are read first.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);

  // Hands received bytes over where they lie, without a copy: up to four pieces, in order.
  // `take` gives how many of them it used; the rest stays for the next read.
  using Take = std::function<std::size_t(std::span<const std::span<const std::uint8_t>>)>;
  struct Taken {
    std::size_t bytes = 0;  // what `take` used
    bool ended = false;     // the peer finished the stream and every byte was read
  };
  // Waits for bytes (or the end), then calls `take` once on the connection's strand. Errors as
  // read_some's.
  asio::awaitable<Result<Taken>> read_in_place(Take take);

  std::int64_t id() const;

 private:
  void release();

  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnectionKeep> keep_;
};

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::StreamState> state,
             std::shared_ptr<detail::ConnectionKeep> keep);
  SendStream(SendStream&& other) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  // Releasing the half without finish() or reset() finishes it: FIN goes after the bytes
  // already written, which still reach the peer.
  ~SendStream();

  // Takes up to `bytes.size()` bytes, fewer when the stream's buffer is nearly full; waits
  // while nothing fits. Errors: the stream was reset or stopped (ErrorKind::ConnectionReset),
  // or the connection or endpoint ended.
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes);
  // Writes without a copy: waits until the stream's buffer has room, then offers up to `max`
  // bytes of it, as up to four pieces in order, to `fill`, which writes from the start and gives
  // how many bytes it wrote (0: none now). Calls `fill` once, on the connection's strand; the
  // bytes it wrote. Errors as write_some's.
  using Fill = std::function<std::size_t(std::span<const std::span<std::uint8_t>>)>;
  asio::awaitable<Result<std::size_t>> write_in_place(std::size_t max, Fill fill);
  // FIN after every byte written. Returns once the FIN is queued.
  asio::awaitable<Result<void>> finish();
  // Abandons the stream, also after finish(): bytes the peer has not got yet are dropped and
  // its reads fail with `code` (ErrorKind::ConnectionReset).
  void reset(std::uint64_t code);

  std::int64_t id() const;

 private:
  void release();

  std::shared_ptr<detail::StreamState> state_;
  std::shared_ptr<detail::ConnectionKeep> keep_;
  bool done_ = false;  // finished or reset through this handle
  bool reset_ = false;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace wendrel::p2p
