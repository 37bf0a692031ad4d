// Byte streams as the tunnel core sees them: one half that reads, one half that writes, both
// awaited on the Asio runtime. The transport's stream halves, TCP sockets and the in-memory
// streams of the tests all fit these concepts.
#pragma once

#include <asio.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/result.hpp"

namespace wendrel {

// The receiving half of a stream. `read_some` waits until at least one byte has come and puts
// up to `buffer.size()` bytes into `buffer`; 0 means the stream ended cleanly.
template <class R>
concept AsyncByteReader = requires(R& r, std::span<std::uint8_t> buffer) {
  { r.read_some(buffer) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

// The sending half of a stream. `write_some` may accept fewer bytes than it was given.
template <class W>
concept AsyncByteWriter = requires(W& w, std::span<const std::uint8_t> bytes) {
  { w.write_some(bytes) } -> std::same_as<asio::awaitable<Result<std::size_t>>>;
};

// Fills `buffer` completely, reading no byte beyond it. A stream that ends first gives
// "early eof" (UnexpectedEof); a stream error is handed back unchanged.
template <AsyncByteReader R>
asio::awaitable<Result<void>> read_exact(R& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    Result<std::size_t> n = co_await reader.read_some(buffer.subspan(filled));
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("early eof", ErrorKind::UnexpectedEof));
    // A stream that claims more than it was offered would send us past the buffer.
    if (*n > buffer.size() - filled) {
      co_return fail(Error("stream read more bytes than requested", ErrorKind::InvalidData));
    }
    filled += *n;
  }
  co_return Result<void>();
}

// Writes every byte of `bytes`, carrying on after short writes. A write that accepts no bytes
// gives "write zero" (WriteZero); a stream error is handed back unchanged.
template <AsyncByteWriter W>
asio::awaitable<Result<void>> write_all(W& writer, std::span<const std::uint8_t> bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    Result<std::size_t> n = co_await writer.write_some(bytes.subspan(written));
    if (!n) co_return std::move(n).failure();
    if (*n == 0) co_return fail(Error("write zero", ErrorKind::WriteZero));
    if (*n > bytes.size() - written) {
      co_return fail(Error("stream wrote more bytes than given", ErrorKind::InvalidData));
    }
    written += *n;
  }
  co_return Result<void>();
}

}  // namespace wendrel
