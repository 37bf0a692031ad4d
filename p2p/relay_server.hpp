// The relay server as a library: accepts endpoints over TCP or TLS, authenticates them by their
// Ed25519 key and forwards datagrams between them by endpoint id (wire protocol in
// p2p/relay_protocol.hpp).
//
// Each connection runs on a strand of its own, so a runtime with several threads serves
// connections in parallel. Delivery is best effort: each connection has a bounded queue of
// datagrams waiting to be sent, and a datagram that finds it full is dropped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "p2p/tls_stream.hpp"
#include "p2p/types.hpp"
#include "support/result.hpp"

namespace wendrel::p2p {

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // TLS with this certificate and key; none for plain TCP.
  std::shared_ptr<TlsServerContext> tls;
  // From accept to authenticated (TLS, upgrade, challenge answered).
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // A connection from which no frame came for this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // Bytes of frames waiting to be sent per connection; a datagram that finds the queue this
  // full is dropped.
  std::size_t send_queue_bytes = 1024 * 1024;
  // Connections at once (authenticated or not); further ones are closed at once.
  std::size_t max_connections = 10000;
  // Answer a SendPacket whose destination is not connected with PeerGone.
  bool send_peer_gone = true;
};

class RelayServer {
 public:
  // Binds the listening socket (so an error shows here and local_endpoint() is known) and starts
  // accepting on `executor`.
  static Result<std::shared_ptr<RelayServer>> start(asio::any_io_executor executor,
                                                    RelayServerOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  // Stops accepting and closes every connection. Safe from any thread; the listening socket is
  // closed before any connection is.
  void stop();
  // Authenticated connections now.
  std::size_t client_count() const;
  // Whether `id` has an authenticated connection now.
  bool is_connected(const EndpointId& id) const;

  class Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::p2p
