// An endpoint of the peer-to-peer transport: one UDP socket, bound to an Ed25519 identity,
// that accepts and makes QUIC connections to other endpoints by their ids.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "p2p/connection.hpp"
#include "p2p/limits.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/relay_paths.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/resolver.hpp"
#include "p2p/types.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel::p2p {

namespace detail {
class EndpointCore;
struct PendingIncoming;
}  // namespace detail

struct EndpointOptions {
  // The endpoint's key; its public key is the endpoint's id.
  SigningKeyPair identity;
  // The application protocols the endpoint accepts, in its order of preference (at most 8,
  // each 1 to 32 bytes).
  std::vector<std::string> alpns;
  // The relays the endpoint keeps a connection to, none for a direct-only endpoint. The first
  // of them (in this order) that is connected is the home relay, at which peers can reach the
  // endpoint. A URL given twice counts once.
  std::vector<RelayUrl> relays;
  // Every name lookup of the transport goes through it; none takes the system's resolver.
  std::shared_ptr<Resolver> resolver;
  // The socket's address. The default takes IPv6 and IPv4 on an ephemeral port, or IPv4 alone
  // where the host has no IPv6.
  asio::ip::udp::endpoint bind{asio::ip::address_v6::any(), 0};
  Limits limits;
};

// One configured relay's connection, as relay_status() reports it.
struct RelayConnectionStatus {
  RelayUrl url;
  RelayState state;
};

// An address at which the endpoint can be reached: a direct socket address, or the URL of a
// relay it is connected to.
struct OwnAddress {
  std::variant<asio::ip::udp::endpoint, RelayUrl> where;

  const asio::ip::udp::endpoint* direct() const { return std::get_if<0>(&where); }
  const RelayUrl* relay() const { return std::get_if<1>(&where); }
  friend bool operator==(const OwnAddress&, const OwnAddress&) = default;
};

// Where to reach an endpoint.
struct EndpointAddr {
  EndpointId id{};
  std::vector<asio::ip::udp::endpoint> direct;
  std::optional<RelayUrl> relay;
};

// An incoming connection attempt. Accepting it runs the handshake; an attempt dropped without
// accept() is refused.
class Incoming {
 public:
  Incoming(std::shared_ptr<detail::EndpointCore> core,
           std::shared_ptr<detail::PendingIncoming> pending);
  Incoming(Incoming&& other) noexcept = default;
  Incoming& operator=(Incoming&& other) noexcept;
  ~Incoming();

  // Runs the handshake: a connection whose remote_id() the peer proved, or why it failed.
  asio::awaitable<Result<Connection>> accept();
  // Turns the attempt away (the peer reads "connection refused").
  void refuse();
  // Where the attempt came from (a direct address; unspecified for a relay path).
  asio::ip::udp::endpoint remote_address() const;

 private:
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<detail::PendingIncoming> pending_;
};

class Endpoint {
 public:
  // Opens the socket and starts serving; does not wait for relays. A bind abandoned before it
  // completes leaves nothing bound. An error says what failed.
  static asio::awaitable<Result<std::shared_ptr<Endpoint>>> bind(asio::any_io_executor executor,
                                                                 EndpointOptions options);
  // Dropping the endpoint without close() ends its connections at once.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  EndpointId id() const;
  // The local socket addresses (as bound: an unspecified address means every interface).
  std::vector<asio::ip::udp::endpoint> bound_addresses() const;

  // The next incoming attempt; nothing once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Connects to `target` speaking `alpn`; succeeds once the peer proved it holds target.id and
  // accepted our key. Uses the first direct address this socket can reach; with a relay too,
  // the connection moves to the relay path when the direct handshake has not completed within
  // Limits::direct_fallback (or failed). With a relay alone it runs over the relay. The relay's
  // client is the endpoint's own for a configured relay, else one started for it (kept until
  // the endpoint closes).
  asio::awaitable<Result<Connection>> connect(EndpointAddr target, std::string alpn);
  // Closes every connection (CONNECTION_CLOSE to each peer), lets them drain, closes the relay
  // clients and the socket, all within Limits::close_timeout. Afterwards accept() gives nothing
  // and every pending operation of its connections and streams has failed.
  asio::awaitable<void> close();
  // The host's network changed: re-reads the local addresses and has every relay client check
  // its connection (or retry at once); live connections carry on. Ignored once closed.
  asio::awaitable<void> network_change();

  // The configured relays' connections, in configured order; empty without relays. Never
  // blocks; any thread.
  std::vector<RelayConnectionStatus> relay_status() const;
  // The first configured relay that is connected now; none once closed. Never blocks; any
  // thread.
  std::optional<RelayUrl> home_relay() const;
  // Where peers can reach the endpoint: the socket's address on each interface that is up (in
  // the order the system lists them; only the bound address when bound to a specific one), then
  // the home relay when there is one. Kept current at bind, on network_change() and when the
  // relays' states change; empty once closed. Never blocks; any thread.
  std::vector<OwnAddress> own_addresses() const;

  // Relay paths. The endpoint's own relay clients carry the packets QUIC sends on relay paths.
  // A sender set here takes their place (tests join endpoints through it); datagrams a relay
  // delivered outside the endpoint's own clients are handed to deliver_relayed().
  using RelaySender = std::function<void(const RelayPath& path, std::span<const std::uint8_t>)>;
  // Called on the endpoint's strand; must not block and must copy the bytes it keeps.
  void set_relay_sender(RelaySender sender);
  // The relay path to `peer` through `relay` (made on first use; 0 when the table is full).
  std::uint64_t relay_path_index(const RelayUrl& relay, const EndpointId& peer);
  // A datagram `peer` sent us through a relay, identified by its relay path. Any thread.
  void deliver_relayed(std::uint64_t path_index, std::span<const std::uint8_t> datagram);
  // The strand the endpoint's own state lives on (the socket's receive loop, the id table's
  // owner, the relay clients); each connection has a strand of its own.
  asio::strand<asio::any_io_executor> strand() const;

  // For the transport's own parts and tests.
  const std::shared_ptr<detail::EndpointCore>& core() const { return core_; }
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace wendrel::p2p
