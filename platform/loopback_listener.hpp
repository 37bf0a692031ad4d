// A TCP listener on 127.0.0.1 at a port the system picks, polled without blocking, and its
// connections (the browser sign-in's callback).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/native_handle.hpp"
#include "support/result.hpp"

namespace wendrel::platform {

class TcpConnection {
 public:
  explicit TcpConnection(NativeHandle fd) : fd_(fd) {}
  TcpConnection(TcpConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = kNoHandle; }
  TcpConnection& operator=(TcpConnection&&) = delete;
  TcpConnection(const TcpConnection&) = delete;
  ~TcpConnection();

  // Reads at most `size` bytes, waiting at most `wait` (at least 1 ms): the count, 0 at the
  // end, or an error of kind TimedOut when nothing came in time.
  Result<std::size_t> read_some(char* data, std::size_t size, std::chrono::milliseconds wait) const;
  // Writes every byte it can; failures are ignored.
  void write_quietly(std::string_view bytes) const;

 private:
  NativeHandle fd_;
};

class LoopbackListener {
 public:
  LoopbackListener(LoopbackListener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
    other.fd_ = kNoHandle;
  }
  LoopbackListener& operator=(LoopbackListener&&) = delete;
  LoopbackListener(const LoopbackListener&) = delete;
  ~LoopbackListener();

  // Listens on 127.0.0.1, port 0.
  static Result<LoopbackListener> bind();
  std::uint16_t port() const { return port_; }
  // A waiting connection (blocking), or none when nothing waits.
  Result<std::optional<TcpConnection>> try_accept() const;

 private:
  LoopbackListener(NativeHandle fd, std::uint16_t port) : fd_(fd), port_(port) {}
  NativeHandle fd_;
  std::uint16_t port_;
};

}  // namespace wendrel::platform
