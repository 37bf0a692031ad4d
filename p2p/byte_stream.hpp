// A connected byte stream as the relay client and server use it: plain TCP or TLS over TCP.
//
// One read and one write may be pending at the same time; all calls come from one strand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "support/result.hpp"

namespace wendrel::p2p {

// The error of a socket operation, with "connection closed" for one cut short by close().
inline Error socket_error(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error("connection closed", ErrorKind::Cancelled);
  }
  if (ec == asio::error::eof) return Error("connection closed by peer", ErrorKind::UnexpectedEof);
  return Error::from_code(ec);
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Waits for at least one byte; 0 means the peer ended the stream cleanly.
  virtual asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
  // May take fewer bytes than offered.
  virtual asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) = 0;
  // Ends the connection at once; pending and later operations fail.
  virtual void close() = 0;

  // Writes every byte, carrying on after short writes.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      Result<std::size_t> n = co_await write_some(bytes);
      if (!n) co_return std::move(n).failure();
      if (*n == 0 || *n > bytes.size()) {
        co_return fail(Error("write zero", ErrorKind::WriteZero));
      }
      bytes = bytes.subspan(*n);
    }
    co_return Result<void>();
  }
};

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(socket_error(ec));
    co_return n;
  }

  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_write_some(
        asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(socket_error(ec));
    co_return n;
  }

  void close() override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace wendrel::p2p
