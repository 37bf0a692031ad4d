// The inside of an endpoint: its socket, the table from connection ids to connections, the
// queue of incoming attempts and the relay-path hook. Lives on the endpoint's strand; the
// public Endpoint and Incoming hop onto it. Each connection lives on a strand of its own: the
// endpoint hands it the packets that came for it, one batch at a time, and it sends through the
// socket itself; the id table and the socket's send side are shared under locks.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "p2p/address.hpp"
#include "p2p/cid.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/endpoint_relays.hpp"
#include "p2p/path_discovery.hpp"
#include "p2p/relay_paths.hpp"
#include "p2p/signal.hpp"
#include "p2p/tls.hpp"
#include "p2p/udp.hpp"

namespace wendrel::p2p::detail {

class ConnectionState;

// An Initial packet from an unknown client, waiting for the program to accept or refuse it.
struct PendingIncoming {
  CidKey dcid;  // the destination id the client chose
  Address local;
  Address remote;
  // The first datagram and repeats of it, kept until the handshake starts.
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool taken = false;  // accepted or refused
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  static Result<std::shared_ptr<EndpointCore>> open(asio::any_io_executor executor,
                                                    EndpointOptions options);
  ~EndpointCore();

  // --- any thread ---
  const Strand& strand() const { return strand_; }
  const EndpointId& id() const { return id_; }
  const Limits& limits() const { return options_.limits; }
  const std::vector<std::string>& alpns() const { return options_.alpns; }
  const TlsContext& tls() const { return *tls_; }
  std::vector<asio::ip::udp::endpoint> bound_addresses() const;
  std::vector<RelayConnectionStatus> relay_status() const { return relays_->status(); }
  std::optional<RelayUrl> home_relay() const;
  std::vector<OwnAddress> own_addresses() const;
  RelayPaths& relay_paths() { return relay_paths_; }
  void set_relay_sender(Endpoint::RelaySender sender);
  void deliver_relayed(std::uint64_t index, std::span<const std::uint8_t> datagram);

  // --- the strand: bodies of the public operations ---
  void start();
  asio::awaitable<std::optional<std::shared_ptr<PendingIncoming>>> next_incoming();
  asio::awaitable<Result<std::shared_ptr<ConnectionState>>> accept_incoming(
      std::shared_ptr<PendingIncoming> pending);
  void refuse_incoming(PendingIncoming& pending);
  asio::awaitable<Result<std::shared_ptr<ConnectionState>>> connect(EndpointAddr target,
                                                                    std::string alpn,
                                                                    ClientTlsOptions tls);
  asio::awaitable<void> close();
  // Ends everything at once (the endpoint was dropped without close()).
  void shutdown();
  void network_change();
  bool closed() const { return closed_; }

  // --- any thread: used by connections from their strands ---
  // False when the id already leads to another connection.
  bool add_cid(const CidKey& cid, const std::shared_ptr<ConnectionState>& conn);
  void remove_cid(const CidKey& cid);
  // The connection has ended: the endpoint forgets it (on its strand).
  void connection_ended(const std::shared_ptr<ConnectionState>& conn);
  // Sends the datagrams in `data` (each `segment` bytes, the last may be shorter) to `remote`.
  // False when the socket is full: `sent` tells how many bytes went out (whole datagrams), the
  // caller keeps the rest, and `conn` is flushed again on its strand once the socket drains.
  // A relay path takes everything (a relay drops what it cannot carry, as the network does).
  bool send(const Address& remote, std::span<const std::uint8_t> data, std::size_t segment,
            std::size_t& sent, const std::shared_ptr<ConnectionState>& conn);
  void flush_when_writable(const std::shared_ptr<ConnectionState>& conn);

  // --- the strand: used by the direct-path search ---
  std::vector<std::shared_ptr<ConnectionState>> connections() const {
    return {live_.begin(), live_.end()};
  }
  // One datagram from the socket; dropped when the socket is full or closed.
  void send_direct(const asio::ip::udp::endpoint& to, std::span<const std::uint8_t> datagram);
  // One datagram along a relay path.
  void send_relayed(const RelayPath& path, std::span<const std::uint8_t> datagram);
  const Address& local_address() const { return local_; }
  bool socket_is_v6() const { return socket_.is_v6(); }
  PathDiscovery& paths() { return *paths_; }

 private:
  EndpointCore(asio::any_io_executor executor, EndpointOptions options);

  void wait_readable();
  void on_readable();
  void handle_datagram(const Address& local, const Address& remote,
                       std::span<const std::uint8_t> data);
  // Wakes the connections that got packets in this batch, once each.
  void flush_touched();
  std::shared_ptr<ConnectionState> find_cid(const CidKey& cid) const;
  void refuse_stateless(const ngtcp2_pkt_hd& header, const Address& local, const Address& remote);
  // Starts the configured relay clients and records the addresses (in open()).
  void start_relays();
  void receive_relayed(const RelayUrl& relay, const EndpointId& src,
                       std::span<const std::uint8_t> datagram);
  void relays_changed();
  // Re-reads the interfaces behind the socket's address.
  void refresh_direct_addresses();
  // Rebuilds the own-address record from the direct addresses and the home relay.
  void update_own_addresses();
  // Starts a client connection along (local, remote) and waits for its handshake, at most
  // until `deadline` when one is given. (Coroutines: parameters by value.)
  asio::awaitable<Result<std::shared_ptr<ConnectionState>>> handshake(
      Address local, Address remote, EndpointId id, std::string alpn, ClientTlsOptions tls,
      std::optional<SteadyClock::time_point> deadline);
  asio::awaitable<Result<std::shared_ptr<ConnectionState>>> connect_relayed(EndpointId id,
                                                                            RelayUrl relay,
                                                                            std::string alpn,
                                                                            ClientTlsOptions tls);
  // A connection dialed straight to the peer keeps `relay` to fall back to: the direct-path
  // search watches its path and moves it to the relay when the path stops answering.
  void keep_relay_for(const std::shared_ptr<ConnectionState>& conn, const RelayUrl& relay);
  // One datagram or batch through the socket; what the socket does not take is dropped.
  void send_raw(const Address& remote, std::span<const std::uint8_t> data, std::size_t segment);
  // Any thread: through the socket, under the socket's lock. False when the socket is full.
  bool send_socket(const Address& remote, std::span<const std::uint8_t> data, std::size_t segment,
                   std::size_t& sent);
  // Any thread: hands a batch for a relay path to the strand, where the relay clients live.
  void send_relay_batch(std::uint64_t index, std::span<const std::uint8_t> data,
                        std::size_t segment);
  void wait_writable();
  void stop_socket();
  void finish_shutdown();

  Strand strand_;
  EndpointOptions options_;
  EndpointId id_;
  std::unique_ptr<TlsContext> tls_;
  UdpSocket socket_;
  Address local_;
  // The record readers take from any thread.
  mutable std::mutex addresses_lock_;
  std::vector<asio::ip::udp::endpoint> bound_;
  std::vector<asio::ip::udp::endpoint> direct_;
  std::optional<RelayUrl> home_;
  std::vector<OwnAddress> own_;

  // Written from the connections' strands, read by the receive loop.
  mutable std::mutex cid_lock_;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>, CidHash> by_cid_;
  std::unordered_set<std::shared_ptr<ConnectionState>> live_;
  std::vector<std::shared_ptr<ConnectionState>> touched_;

  std::deque<std::shared_ptr<PendingIncoming>> accept_queue_;
  std::unordered_map<CidKey, std::shared_ptr<PendingIncoming>, CidHash> pending_;
  Signal accept_signal_;

  bool closed_ = false;  // no new connections; accept() gives nothing
  bool shutting_down_ = false;
  bool close_done_ = false;  // the socket is closed
  Signal close_signal_;
  asio::steady_timer drain_timer_;
  bool draining_ = false;

  // Sends hold it shared; closing the socket holds it alone.
  mutable std::shared_mutex socket_lock_;
  // The connections waiting for the socket to take more, and whether the wait is on.
  std::mutex waiters_lock_;
  std::vector<std::shared_ptr<ConnectionState>> send_waiters_;
  bool waiting_writable_ = false;

  RelayPaths relay_paths_;
  Endpoint::RelaySender relay_sender_;  // set through the strand
  std::unique_ptr<EndpointRelays> relays_;
  std::unique_ptr<PathDiscovery> paths_;
};

}  // namespace wendrel::p2p::detail
