// One endpoint's connection to one relay (wire protocol in p2p/relay_protocol.hpp).
//
// The client lives on the strand it is given: it connects, authenticates with the endpoint's
// key, delivers the datagrams relayed to it and sends the ones it is handed, keeps the
// connection alive with pings, and reconnects with a growing back-off when it is lost, until it
// is closed. Its state can be read from any thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "p2p/relay_url.hpp"
#include "p2p/resolver.hpp"
#include "p2p/tls_stream.hpp"
#include "p2p/types.hpp"
#include "support/crypto.hpp"

namespace wendrel::p2p {

struct RelayState {
  enum class Kind { Connecting, Connected, Disconnected };
  Kind kind = Kind::Connecting;
  // The last failure; cleared once connected. Kept while a new attempt is under way.
  std::optional<std::string> last_error;
  // How long the last successful connection took from the TCP connect to Ready (TCP, TLS,
  // upgrade and authentication).
  std::chrono::nanoseconds latency{0};
  // The relay's address the live connection goes to; none while not connected.
  std::optional<asio::ip::address> address;
};

struct RelayClientOptions {
  // A Ping goes out this long after the last one.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(15);
  // The connection is given up after this long without any frame from the relay.
  std::chrono::nanoseconds dead_after = std::chrono::seconds(45);
  // Bound on one attempt from the TCP connect to Ready (name lookups have their own bound).
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  // Waits before a new attempt after a failure or loss: the first, doubling up to the maximum.
  std::chrono::nanoseconds backoff_initial = std::chrono::milliseconds(500);
  std::chrono::nanoseconds backoff_max = std::chrono::seconds(10);
  // reconnect_now() on a live connection sends a Ping; without its Pong within this time the
  // connection is given up and a new one made.
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);
  // Bytes of frames waiting to be written; send() drops what does not fit.
  std::size_t send_queue_bytes = 1024 * 1024;
  // What https relays are checked against; none for the system's trust store.
  std::shared_ptr<TlsClientContext> tls;
};

class RelayClient {
 public:
  // Called on the strand. The datagram is valid only during the call.
  using DatagramHandler =
      std::function<void(const EndpointId& src, std::span<const std::uint8_t> datagram)>;
  // The relay said that a destination is not connected to it. Called on the strand.
  using PeerGoneHandler = std::function<void(const EndpointId& id)>;
  // Every change of state. Called on the strand.
  using StateHandler = std::function<void(const RelayState& state)>;

  struct Handlers {
    DatagramHandler on_datagram;
    PeerGoneHandler on_peer_gone;  // optional
    StateHandler on_state;         // optional
    // Called on the strand after the datagrams that arrived together were handed to
    // on_datagram, before the client waits for more: work that can wait for a batch (sending
    // acknowledgements) goes here. Optional.
    std::function<void()> on_batch_end;
  };

  // Starts connecting at once. `strand` must not run two handlers at the same time (a strand
  // or a single-threaded context). Only http and https URLs connect; any other ends the client
  // at once in Disconnected with "unsupported relay URL scheme ...".
  static std::shared_ptr<RelayClient> start(asio::any_io_executor strand, RelayUrl url,
                                            SigningKeyPair key, std::shared_ptr<Resolver> resolver,
                                            Handlers handlers, RelayClientOptions options = {});
  // Closes the connection without waiting (call on the strand to be sure no handler runs
  // after it).
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  const RelayUrl& url() const;
  // A copy of the current state; any thread.
  RelayState state() const;

  // Queues a datagram to `dst` (at most 65535 bytes). Call on the strand. False when it was
  // dropped: not connected, queue full, or too large.
  bool send(const EndpointId& dst, std::span<const std::uint8_t> datagram);

  // After a network change: a client waiting to reconnect tries at once; a connected one checks
  // the connection with a Ping (see probe_timeout). Any thread.
  void reconnect_now();

  // Stops for good: ends the connection and waits until the client's work has ended; no
  // handler is called after it. Any executor.
  asio::awaitable<void> close();

  class Impl;

 private:
  explicit RelayClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace wendrel::p2p
