#include "p2p/path_discovery.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "p2p/connection_state.hpp"
#include "p2p/endpoint_core.hpp"
#include "p2p/log.hpp"

namespace wendrel::p2p::detail {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Probes of one peer waiting for their answer, at most.
constexpr std::size_t kMaxOutstanding = 64;
// Addresses a peer's probes came from that are kept as its candidates, at most.
constexpr std::size_t kMaxSeenAt = 8;
// A peer without a connection for this long is forgotten.
constexpr auto kForgetPeer = std::chrono::seconds(30);
// STUN requests unanswered for this long are asked again.
constexpr auto kStunRetry = std::chrono::seconds(1);
// A direct path is taken over the relay unless its round trip is this much worse: the relay
// carries far less than a direct path.
constexpr double kRelayAdvantage = 1.5;
constexpr auto kRelayAdvantageSlack = std::chrono::milliseconds(5);

std::string describe(const asio::ip::udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

asio::ip::udp::endpoint plain(const Address& address) {
  return to_endpoint(address.get(), address.length);
}

// Our own addresses worth telling a peer.
bool useful_candidate(const asio::ip::udp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  if (address.is_unspecified() || endpoint.port() == 0) return false;
  if (address.is_v6() && (address.to_v6().is_link_local() || address.to_v6().is_multicast())) {
    return false;
  }
  if (address.is_v4() && address.to_v4().is_multicast()) return false;
  return true;
}

// Our clock, larger in every later candidates message of this endpoint, also across restarts.
std::uint64_t next_sequence(std::uint64_t last) {
  return std::max(unix_micros(), last + 1);
}

std::string mapping_text(NatReport::Mapping mapping) {
  switch (mapping) {
    case NatReport::Mapping::EndpointIndependent:
      return "one public port for every destination";
    case NatReport::Mapping::EndpointDependent:
      return "a new public port for each destination";
    case NatReport::Mapping::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

PathDiscovery::PathDiscovery(EndpointCore& core, const Strand& strand, const SigningKeyPair& key,
                             PathOptions options)
    : core_(core),
      timer_(strand),
      key_(key),
      id_(key.public_key()),
      options_(std::move(options)),
      budget_(options_.probe_interval / 2) {}

PathDiscovery::~PathDiscovery() = default;

void PathDiscovery::start(std::vector<asio::ip::udp::endpoint> relay_stun_servers) {
  if (!options_.enabled) return;
  // Servers added before the start (a relay connected already) stay.
  std::vector<asio::ip::udp::endpoint> added = std::move(stun_servers_);
  stun_servers_ = options_.stun_servers;
  for (const auto* more : {&relay_stun_servers, &added}) {
    for (const auto& server : *more) {
      if (std::find(stun_servers_.begin(), stun_servers_.end(), server) == stun_servers_.end()) {
        stun_servers_.push_back(server);
      }
    }
  }
  running_ = true;
  if (options_.port_mapping.value_or(port_mapping_by_default()) && !mapper_) {
    const std::uint16_t port = plain(core_.local_address()).port();
    mapper_ = std::make_unique<PortMapper>(core_.strand(), port, options_.port_mapping_lease,
                                           [weak = core_.weak_from_this()] {
                                             if (auto core = weak.lock())
                                               core->paths().port_mapping_changed();
                                           });
    {
      std::lock_guard<std::mutex> hold(lock_);
      mapping_state_ = "searching";
    }
    mapper_->start();
  }
  tick();
}

void PathDiscovery::stop() {
  running_ = false;
  timer_.cancel();
  if (mapper_) mapper_->stop();
}

void PathDiscovery::add_stun_server(const asio::ip::udp::endpoint& server) {
  if (!options_.enabled) return;
  if (std::find(stun_servers_.begin(), stun_servers_.end(), server) != stun_servers_.end()) return;
  stun_servers_.push_back(server);
  // Asked at the next turn: a server without an answer is asked at once.
}

bool PathDiscovery::port_mapping_stopped() const {
  return !mapper_ || mapper_->stopped();
}

void PathDiscovery::port_mapping_changed() {
  if (!mapper_) return;
  auto mapping = mapper_->mapping();
  {
    std::lock_guard<std::mutex> hold(lock_);
    mapped_.reset();
    if (mapping) mapped_ = mapping->external;
    mapping_state_ = mapper_->report_text();
  }
  if (!running_) return;
  update_own(Clock::now());
  netreport_logger()->info("network report: {}", report_text());
}

void PathDiscovery::arm() {
  if (!running_) return;
  timer_.expires_after(options_.probe_interval / 4);
  timer_.async_wait([this](std::error_code ec) {
    if (ec || !running_) return;
    tick();
  });
}

void PathDiscovery::set_local_addresses(std::vector<asio::ip::udp::endpoint> addresses) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    local_ = std::move(addresses);
  }
  update_own(Clock::now());
}

void PathDiscovery::update_own(Clock::time_point) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<asio::ip::udp::endpoint> own;
  auto add = [&own](const asio::ip::udp::endpoint& endpoint) {
    if (useful_candidate(endpoint) && std::find(own.begin(), own.end(), endpoint) == own.end() &&
        own.size() < kMaxCandidates) {
      own.push_back(endpoint);
    }
  };
  // Public addresses first: they are what a peer elsewhere can reach, the one the router maps
  // to us before all (it lets in what comes from anywhere).
  if (mapped_) add(*mapped_);
  for (const auto& [server, seen] : reflexive_)
    add(seen);
  for (const auto& local : local_)
    add(local);
  if (own != own_) {
    own_ = std::move(own);
    ++own_version_;
  }
}

void PathDiscovery::tick() {
  const Clock::time_point now = Clock::now();
  ask_stun(now);
  // The connections, the peers they lead to, and the relay path each peer is reached by.
  std::vector<std::shared_ptr<ConnectionState>> conns = core_.connections();
  for (const auto& conn : conns) {
    // A peer that dialed us takes part once the program accepted it.
    if (conn->phase() != ConnectionState::Phase::Established || !conn->paths_accepted()) continue;
    Peer& peer = peers_[conn->remote_id()];
    peer.last_used = now;
    Tracked& tracked = tracked_[conn.get()];
    tracked.conn = conn;
    if (auto remote = conn->remote_address()) {
      if (auto index = relay_index(remote->get())) {
        tracked.relay_index = *index;
        if (auto path = core_.relay_paths().find(*index)) peer.relay = std::move(*path);
      }
    }
  }
  std::erase_if(tracked_, [](const auto& entry) { return entry.second.conn.expired(); });
  std::erase_if(peers_,
                [&](const auto& entry) { return now - entry.second.last_used > kForgetPeer; });
  replay_.prune(unix_micros());
  budget_.prune(now);
  {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(peer_candidates_,
                  [&](const auto& entry) { return !peers_.contains(entry.first); });
  }
  for (auto& [id, peer] : peers_) {
    std::uint64_t version;
    {
      std::lock_guard<std::mutex> hold(lock_);
      version = own_version_;
    }
    if (peer.relay && (peer.sent_version != version ||
                       now - peer.candidates_sent >= options_.candidates_interval)) {
      send_candidates(id, peer, now);
    }
    if (now >= peer.next_probe) probe(id, peer, now);
  }
  for (const auto& conn : conns) {
    if (!conn->is_client() || conn->phase() != ConnectionState::Phase::Established) continue;
    auto peer = peers_.find(conn->remote_id());
    auto tracked = tracked_.find(conn.get());
    if (peer != peers_.end() && tracked != tracked_.end())
      steer(conn, tracked->second, peer->second, now);
  }
  arm();
}

void PathDiscovery::ask_stun(Clock::time_point now) {
  std::erase_if(stun_queries_, [&](const StunQuery& q) { return now - q.sent > kStunRetry; });
  bool all_answered;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all_answered = reflexive_.size() >= stun_servers_.size();
  }
  if (now < next_stun_ && all_answered) return;
  if (!stun_queries_.empty()) return;
  for (const auto& server : stun_servers_) {
    StunQuery query{server, stun::new_transaction(), now};
    core_.send_direct(server, stun::binding_request(query.transaction));
    stun_queries_.push_back(query);
  }
  if (now >= next_stun_) next_stun_ = now + options_.stun_interval;
}

void PathDiscovery::fall_back_through(const std::shared_ptr<ConnectionState>& conn,
                                      const RelayPath& relay) {
  if (!running_) return;
  const Clock::time_point now = Clock::now();
  Peer& peer = peers_[conn->remote_id()];
  peer.last_used = now;
  if (!peer.relay) peer.relay = relay;
  Tracked& tracked = tracked_[conn.get()];
  tracked.conn = conn;
  tracked.relay_index = relay.index;
  tracked.dialed_direct = true;
  tracked.next_move = now;  // its probes get one path time-out to be answered
  // The address dialed is probed like the peer's own candidates.
  if (auto remote = conn->remote_address()) {
    const asio::ip::udp::endpoint at = plain(*remote);
    if (std::find(peer.seen_at.begin(), peer.seen_at.end(), at) == peer.seen_at.end() &&
        peer.seen_at.size() < kMaxSeenAt) {
      peer.seen_at.push_back(at);
    }
  }
}

void PathDiscovery::on_direct(const Address& from, std::span<const std::uint8_t> datagram) {
  if (!running_) return;
  const asio::ip::udp::endpoint sender = plain(from);
  if (stun::is_stun(datagram)) {
    on_stun(datagram);
  } else if (is_path_message(datagram)) {
    on_message(sender, std::nullopt, datagram);
  }
}

void PathDiscovery::on_relayed(const RelayPath& path, std::span<const std::uint8_t> datagram) {
  if (running_) on_message(std::nullopt, path, datagram);
}

void PathDiscovery::on_stun(std::span<const std::uint8_t> datagram) {
  auto message = stun::parse(datagram);
  if (!message || message->type != stun::kBindingSuccess || !message->mapped) return;
  auto query = std::find_if(stun_queries_.begin(), stun_queries_.end(), [&](const StunQuery& q) {
    // The transaction id alone: a server with several addresses may answer from another one.
    return q.transaction == message->transaction;
  });
  if (query == stun_queries_.end()) return;
  const asio::ip::udp::endpoint server = query->server;
  stun_queries_.erase(query);
  bool changed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto [at, added] = reflexive_.try_emplace(server, *message->mapped);
    changed = added || at->second != *message->mapped;
    at->second = *message->mapped;
  }
  if (changed) {
    update_own(Clock::now());
    netreport_logger()->info("network report: {}", report_text());
  }
}

void PathDiscovery::on_message(std::optional<asio::ip::udp::endpoint> from,
                               const std::optional<RelayPath>& via,
                               std::span<const std::uint8_t> datagram) {
  auto decoded = decode_path_message(datagram);
  if (!decoded) return;
  PathMessage& message = *decoded;
  // Only peers we have a connection with, only messages for us, only the relay's sender's own
  // (the relay proved its id), and only with a good signature.
  auto peer_at = peers_.find(message.sender);
  if (peer_at == peers_.end() || message.recipient != id_) return;
  if (via && via->peer != message.sender) return;
  if (!verify_path_message(datagram, message.sender)) return;
  Peer& peer = peer_at->second;
  const Clock::time_point now = Clock::now();
  const std::uint64_t clock = unix_micros();

  if (auto* candidates = std::get_if<CandidatesMessage>(&message.body)) {
    if (!via) return;  // through the relay only
    if (!replay_.take_candidates(message.sender, candidates->sequence, clock)) {
      stale(message.sender, peer, candidates->sequence, clock);
      return;
    }
    peer.candidates.clear();
    for (const auto& address : candidates->addresses) {
      if (probeable(address, options_.allow_loopback) &&
          std::find(peer.candidates.begin(), peer.candidates.end(), address) ==
              peer.candidates.end()) {
        peer.candidates.push_back(address);
      }
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto& known = peer_candidates_[message.sender];
      known = peer.candidates;
      for (const auto& seen : peer.seen_at)
        if (std::find(known.begin(), known.end(), seen) == known.end()) known.push_back(seen);
    }
    logger()->debug("candidates of {}: {} addresses", to_string(message.sender),
                    candidates->addresses.size());
    if (!peer.relay) peer.relay = via;
    // The first word from a peer is answered with ours: what we sent before may have come
    // while the peer did not know the connection yet. Both sides then probe at once, which is
    // what opens the NATs on the way.
    if (!peer.heard_from) {
      peer.heard_from = true;
      send_candidates(message.sender, peer, now);
    }
    probe(message.sender, peer, now);
  } else if (const auto* probe_message = std::get_if<ProbeMessage>(&message.body)) {
    // Answered once, while fresh, and only to where a peer can be: a copy played from another
    // source gets nothing, nor does one that comes later.
    if (from && !probeable(*from, options_.allow_loopback)) return;
    if (!replay_.take_probe(message.sender, probe_message->nonce, probe_message->time, clock)) {
      stale(message.sender, peer, probe_message->time, clock);
      return;
    }
    if (from && std::find(peer.seen_at.begin(), peer.seen_at.end(), *from) == peer.seen_at.end() &&
        std::find(peer.candidates.begin(), peer.candidates.end(), *from) == peer.candidates.end() &&
        peer.seen_at.size() < kMaxSeenAt) {
      peer.seen_at.push_back(*from);
      std::lock_guard<std::mutex> hold(lock_);
      peer_candidates_[message.sender].push_back(*from);
    }
    ProbeReplyMessage reply{probe_message->nonce, from.value_or(asio::ip::udp::endpoint())};
    if (via && !peer.relay) peer.relay = via;
    send_to(message.sender, peer, from, reply);
  } else {
    const auto& reply = std::get<ProbeReplyMessage>(message.body);
    auto sent = std::find_if(peer.outstanding.begin(), peer.outstanding.end(),
                             [&](const Outstanding& o) { return o.nonce == reply.nonce; });
    // The answer must come back on the path its probe went out on.
    if (sent == peer.outstanding.end() || sent->direct != from) return;
    const Clock::duration rtt = now - sent->sent;
    if (from) {
      sample(peer.direct[*from], rtt, now);
    } else {
      sample(peer.relay_stat, rtt, now);
    }
    peer.outstanding.erase(sent);
  }
}

void PathDiscovery::stale(const EndpointId& id, Peer& peer, std::uint64_t sent, std::uint64_t now) {
  // A copy of a fresh message is no news; one far from our clock is: the peer's clock is off, or
  // someone plays an old message again.
  if (replay_.fresh(sent, now) || peer.told_stale) return;
  peer.told_stale = true;
  const double off = (static_cast<double>(sent) - static_cast<double>(now)) / 1e6;
  logger()->warn(
      "a path message of {} carries a time {:.0f} s off our clock (its clock is off, or the "
      "message is an old copy): direct paths need the two clocks within a minute",
      to_string(id), off);
}

void PathDiscovery::sample(PathStat& stat, Clock::duration rtt, Clock::time_point now) {
  stat.rtt = stat.rtt ? (*stat.rtt * 7 + rtt) / 8 : rtt;
  stat.last_answer = now;
}

void PathDiscovery::send_candidates(const EndpointId& id, Peer& peer, Clock::time_point now) {
  CandidatesMessage message;
  std::uint64_t version;
  {
    std::lock_guard<std::mutex> hold(lock_);
    version = own_version_;
    message.addresses = own_;
  }
  if (version == 0) return;
  sent_sequence_ = next_sequence(sent_sequence_);
  message.sequence = sent_sequence_;
  peer.sent_version = version;
  peer.candidates_sent = now;
  send_to(id, peer, std::nullopt, message);
}

void PathDiscovery::probe(const EndpointId& id, Peer& peer, Clock::time_point now) {
  peer.next_probe = now + options_.probe_interval;
  std::erase_if(peer.outstanding,
                [&](const Outstanding& o) { return now - o.sent > options_.path_timeout; });
  std::vector<std::optional<asio::ip::udp::endpoint>> paths;
  if (peer.relay) paths.emplace_back(std::nullopt);
  for (const auto& address : peer.candidates)
    paths.emplace_back(address);
  for (const auto& address : peer.seen_at)
    if (std::find(peer.candidates.begin(), peer.candidates.end(), address) == peer.candidates.end())
      paths.emplace_back(address);
  for (const auto& path : paths) {
    if (peer.outstanding.size() >= kMaxOutstanding) break;
    if (path && !budget_.take(*path, now)) continue;
    Outstanding sent;
    random_bytes(sent.nonce);
    sent.sent = now;
    sent.direct = path;
    peer.outstanding.push_back(sent);
    send_to(id, peer, path, ProbeMessage{sent.nonce, unix_micros()});
  }
}

void PathDiscovery::send_to(const EndpointId& id, const Peer& peer,
                            const std::optional<asio::ip::udp::endpoint>& direct,
                            const PathBody& body) {
  const auto bytes = encode_path_message(PathMessage{id_, id, body}, key_);
  if (direct) {
    core_.send_direct(*direct, bytes);
  } else if (peer.relay) {
    core_.send_relayed(*peer.relay, bytes);
  }
}

void PathDiscovery::steer(const std::shared_ptr<ConnectionState>& conn, Tracked& tracked,
                          Peer& peer, Clock::time_point now) {
  if (now < tracked.next_move || conn->migrating()) return;
  auto remote = conn->remote_address();
  if (!remote) return;
  const bool on_relay = relay_index(remote->get()).has_value();
  auto working = [&](const PathStat& stat) {
    return stat.rtt && now - stat.last_answer <= options_.path_timeout;
  };
  const asio::ip::udp::endpoint* best = nullptr;
  Clock::duration best_rtt{};
  for (const auto& [address, stat] : peer.direct) {
    if (working(stat) && (!best || *stat.rtt < best_rtt)) {
      best = &address;
      best_rtt = *stat.rtt;
    }
  }
  if (on_relay) {
    if (!best) return;
    if (working(peer.relay_stat) &&
        best_rtt > duration_cast<Clock::duration>(*peer.relay_stat.rtt * kRelayAdvantage) +
                       kRelayAdvantageSlack) {
      return;
    }
    auto target = for_socket(*best, core_.socket_is_v6());
    if (!target) return;
    tracked.next_move = now + options_.path_timeout;
    // The move happens on the connection's strand.
    conn->migrate_later(core_.local_address(), to_address(*target), false,
                        [id = conn->remote_id(), path = *best,
                         rtt = duration_cast<microseconds>(best_rtt).count()](int rv) {
                          logger()->info(
                              "connection with {}: trying the direct path {} (round trip {} us){}",
                              to_string(id), describe(path), rtt,
                              rv == 0 ? "" : ", refused: " + std::string(ngtcp2_strerror(rv)));
                        });
    return;
  }
  // On a direct path: stay while it answers, else go back to the relay.
  const asio::ip::udp::endpoint current = plain(*remote);
  auto stat = peer.direct.find(current);
  if (stat != peer.direct.end() && working(stat->second)) return;
  if (stat == peer.direct.end() && now - tracked.next_move < options_.path_timeout) return;
  // A path dialed straight to that never answered a probe is left only for a peer that searches
  // for paths (it sent its candidates): another answers no probe on any path.
  if (stat == peer.direct.end() && tracked.dialed_direct && !peer.heard_from) return;
  if (!tracked.relay_index) return;
  tracked.next_move = now + options_.path_timeout;
  conn->migrate_later(
      relay_local_address(), relay_address(*tracked.relay_index), true,
      [id = conn->remote_id(), current](int rv) {
        logger()->info("connection with {}: direct path {} stopped answering; back to the relay{}",
                       to_string(id), describe(current),
                       rv == 0 ? "" : ", refused: " + std::string(ngtcp2_strerror(rv)));
      });
}

NatReport PathDiscovery::nat_report() const {
  std::lock_guard<std::mutex> hold(lock_);
  NatReport report;
  for (const auto& [server, seen] : reflexive_)
    report.reflexive.emplace_back(server, seen);
  if (report.reflexive.size() >= 2) {
    const bool same =
        std::all_of(report.reflexive.begin(), report.reflexive.end(),
                    [&](const auto& r) { return r.second == report.reflexive.front().second; });
    report.mapping =
        same ? NatReport::Mapping::EndpointIndependent : NatReport::Mapping::EndpointDependent;
  }
  report.port_mapping = mapped_;
  report.port_mapping_state = mapping_state_;
  return report;
}

std::vector<asio::ip::udp::endpoint> PathDiscovery::candidates_of(const EndpointId& peer) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = peer_candidates_.find(peer);
  return it == peer_candidates_.end() ? std::vector<asio::ip::udp::endpoint>{} : it->second;
}

std::vector<asio::ip::udp::endpoint> PathDiscovery::own_candidates() const {
  std::lock_guard<std::mutex> hold(lock_);
  return own_;
}

std::string PathDiscovery::report_text() const {
  const NatReport report = nat_report();
  std::ostringstream out;
  out << "public address";
  if (report.reflexive.empty()) out << " unknown";
  for (const auto& [server, seen] : report.reflexive)
    out << " " << seen << " (by " << server << ")";
  out << "; mapping: " << mapping_text(report.mapping)
      << "; port mapping: " << report.port_mapping_state;
  return out.str();
}

}  // namespace wendrel::p2p::detail
