// The direct-path search: learns the endpoint's public address from STUN servers, sends its
// candidate addresses to each peer it has a connection with (through the relay they share),
// probes every candidate path of those peers and the relay path once a probe interval, and moves
// the connections it dialed to the best working path by QUIC path migration: onto a direct path
// when one answers, back to the relay when the direct path stops answering. The accepting side
// follows the dialer, as QUIC migration has it. Lives on the endpoint's strand.
//
// Anyone who knows the endpoint's id can connect to it, so a peer takes part only once the
// program accepted it (ConnectionState::paths_accepted()); until then its messages are dropped
// and nothing is sent to its addresses. Addresses no peer can have are never probed, probes to
// one destination are spaced whichever peers name it, and every message counts once while fresh.
#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/address.hpp"
#include "p2p/path_guard.hpp"
#include "p2p/path_message.hpp"
#include "p2p/path_options.hpp"
#include "p2p/port_mapping.hpp"
#include "p2p/relay_paths.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/signal.hpp"
#include "p2p/stun.hpp"
#include "p2p/types.hpp"

namespace wendrel::p2p::detail {

class EndpointCore;
class ConnectionState;

class PathDiscovery {
 public:
  using Clock = std::chrono::steady_clock;

  PathDiscovery(EndpointCore& core, const Strand& strand, const SigningKeyPair& key,
                PathOptions options);
  ~PathDiscovery();

  // --- the strand ---
  // Starts the timer; `stun_servers` adds the relays' STUN servers to the configured ones.
  void start(std::vector<asio::ip::udp::endpoint> relay_stun_servers);
  void stop();
  // One more STUN server (a relay's, found by its name); one already known changes nothing.
  void add_stun_server(const asio::ip::udp::endpoint& server);
  // True once the port mapping (if any) is removed.
  bool port_mapping_stopped() const;
  // The interface addresses the socket is reached at (candidates as they are).
  void set_local_addresses(std::vector<asio::ip::udp::endpoint> addresses);
  // `conn` was dialed straight to the peer, which is also reached along `relay`: its path is
  // probed as the peer's candidates are, and the connection moves to the relay when the path
  // stops answering.
  void fall_back_through(const std::shared_ptr<ConnectionState>& conn, const RelayPath& relay);
  // A datagram on the socket that is not QUIC (STUN or a path message).
  void on_direct(const Address& from, std::span<const std::uint8_t> datagram);
  // A path message through a relay, from `path.peer`.
  void on_relayed(const RelayPath& path, std::span<const std::uint8_t> datagram);

  // --- any thread ---
  NatReport nat_report() const;
  // The candidate addresses last taken from `peer` (the peer's own and those its probes came
  // from).
  std::vector<asio::ip::udp::endpoint> candidates_of(const EndpointId& peer) const;
  std::vector<asio::ip::udp::endpoint> own_candidates() const;
  // One line for the network report.
  std::string report_text() const;

 private:
  struct PathStat {
    std::optional<Clock::duration> rtt;  // smoothed
    Clock::time_point last_answer{};
  };
  struct Outstanding {
    ProbeNonce nonce{};
    Clock::time_point sent{};
    std::optional<asio::ip::udp::endpoint> direct;  // none: through the relay
  };
  struct Peer {
    std::optional<RelayPath> relay;
    std::vector<asio::ip::udp::endpoint> candidates;
    std::vector<asio::ip::udp::endpoint> seen_at;  // where its probes came from
    std::uint64_t sent_version = 0;                // of our candidates, as last sent
    bool heard_from = false;                       // a candidates message of the peer was taken
    Clock::time_point candidates_sent{};
    Clock::time_point next_probe{};
    Clock::time_point last_used{};
    std::vector<Outstanding> outstanding;
    std::map<asio::ip::udp::endpoint, PathStat> direct;
    PathStat relay_stat;
    bool told_stale = false;  // the log said its messages are out of our clock's window
  };
  struct Tracked {
    std::weak_ptr<ConnectionState> conn;
    std::optional<std::uint64_t> relay_index;
    Clock::time_point next_move{};
    bool dialed_direct = false;
  };
  struct StunQuery {
    asio::ip::udp::endpoint server;
    stun::TransactionId transaction{};
    Clock::time_point sent{};
  };

  void arm();
  void tick();
  void ask_stun(Clock::time_point now);
  void on_stun(std::span<const std::uint8_t> datagram);
  void on_message(std::optional<asio::ip::udp::endpoint> from, const std::optional<RelayPath>& via,
                  std::span<const std::uint8_t> datagram);
  void send_candidates(const EndpointId& id, Peer& peer, Clock::time_point now);
  void probe(const EndpointId& id, Peer& peer, Clock::time_point now);
  void send_to(const EndpointId& id, const Peer& peer,
               const std::optional<asio::ip::udp::endpoint>& direct, const PathBody& body);
  void steer(const std::shared_ptr<ConnectionState>& conn, Tracked& tracked, Peer& peer,
             Clock::time_point now);
  void update_own(Clock::time_point now);
  // A signed message of `peer` that is not fresh: said once in the log (a clock far off ours
  // keeps a peer from every direct path).
  void stale(const EndpointId& id, Peer& peer, std::uint64_t sent, std::uint64_t now);
  static void sample(PathStat& stat, Clock::duration rtt, Clock::time_point now);
  // The port mapper's news, on the strand.
  void port_mapping_changed();

  EndpointCore& core_;
  asio::steady_timer timer_;
  const SigningKeyPair& key_;
  EndpointId id_;
  PathOptions options_;
  bool running_ = false;

  std::vector<asio::ip::udp::endpoint> stun_servers_;
  std::vector<StunQuery> stun_queries_;
  Clock::time_point next_stun_{};
  std::map<EndpointId, Peer> peers_;
  std::map<const ConnectionState*, Tracked> tracked_;
  ReplayGuard replay_;
  ProbeBudget budget_;
  std::uint64_t sent_sequence_ = 0;  // of the last candidates message sent to any peer
  std::unique_ptr<PortMapper> mapper_;

  // Read from any thread.
  mutable std::mutex lock_;
  std::vector<asio::ip::udp::endpoint> local_;
  std::map<asio::ip::udp::endpoint, asio::ip::udp::endpoint> reflexive_;  // server -> seen at
  std::optional<asio::ip::udp::endpoint> mapped_;                         // by the router
  std::string mapping_state_ = "off";
  std::vector<asio::ip::udp::endpoint> own_;
  std::uint64_t own_version_ = 0;  // raised whenever own_ changes
  std::map<EndpointId, std::vector<asio::ip::udp::endpoint>> peer_candidates_;
};

}  // namespace wendrel::p2p::detail
