// A TLS front for a plain HTTP server on loopback: accepts TLS connections, and copies the bytes
// of each one to and from a new TCP connection to the inner server. The dev portal uses it to
// speak HTTPS with a test certificate through GnuTLS (the HTTP server library's own HTTPS would
// bring in a second TLS library).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "p2p/tls_stream.hpp"
#include "support/result.hpp"

namespace wendrel::dev {

class TlsFront {
 public:
  // Listens on `listen` and serves on `executor` (one thread: the streams rely on it) until
  // stop() or until the executor's context stops.
  static Result<std::shared_ptr<TlsFront>> start(asio::any_io_executor executor,
                                                 const asio::ip::tcp::endpoint& listen,
                                                 std::shared_ptr<p2p::TlsServerContext> tls,
                                                 const asio::ip::tcp::endpoint& inner);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  // Stops accepting and closes the open connections; safe from any thread.
  void stop();

  struct Impl;

 private:
  explicit TlsFront(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::dev
