/*
 * Runs the endpoint on its strand: it opens the socket and the relay clients, reads datagrams in
 * batches and routes each one by its destination connection id to a live connection's inbox, to a
 * waiting incoming attempt, or to the path search when it is STUN or a path message. New attempts
 * wait in a queue for accept() within the configured limits and are refused without state when
 * over them. Outgoing connects try a direct handshake, then a relay path. Sends go through the
 * socket or the relay clients, and closing ends connections, then relays, then the socket. The id
 * table, the address lists and the send waiters sit under mutexes because connections use them
 * from their own strands.
 */
#include "p2p/endpoint_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>

#include "p2p/connection_state.hpp"
#include "p2p/log.hpp"
#include "platform/interfaces.hpp"

namespace wendrel::p2p::detail {
namespace {

// What is kept of a client's first packets (the first and its repeats) while its attempt waits
// for accept(); together with Limits::max_pending_incoming this bounds what strangers can make
// an endpoint hold.
constexpr std::size_t kMaxDatagramsPerAttempt = 8;
// Longer datagrams with no known connection id are dropped, so a pending attempt holds at most 8 ×
// 1500 = 12000 bytes of datagrams.
constexpr std::size_t kMaxKeptDatagram = 1500;
// Receive batches handled before other work on the strand gets a turn.
constexpr int kReceiveBatchesPerTurn = 4;
// GnuTLS's bounds on ALPN names.
constexpr std::size_t kMaxAlpns = 8;
constexpr std::size_t kMaxAlpnLength = 32;

std::string describe(const asio::ip::udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
asio::ip::address plain(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The addresses at which a socket bound to `local` is reached: the bound address itself, or for
// an unspecified one each interface address of the families the socket takes.
std::vector<asio::ip::udp::endpoint> reachable_at(const asio::ip::udp::endpoint& local,
                                                  bool socket_is_v6) {
  // A specific bound address is the only one; the port always comes from the bound socket, so an
  // ephemeral port shows as the one the system chose.
  if (!local.address().is_unspecified()) return {{plain(local.address()), local.port()}};
  auto found = platform::interface_addresses();
  if (!found) {
    logger()->warn("cannot read this machine's addresses: {}", found.error().display());
    // On failure the list is empty, so own addresses then hold only the home relay, if any.
    return {};
  }
  std::vector<asio::ip::udp::endpoint> out;
  for (const asio::ip::address& address : *found) {
    // An IPv4-only socket cannot be reached on IPv6 interface addresses, so those are skipped; a
    // dual-stack socket keeps both families.
    if (address.is_v6() && !socket_is_v6) continue;
    out.emplace_back(address, local.port());
  }
  return out;
}

// An error that says where each path failed.
Error both_failed(const Error& direct, const Error& relayed) {
  // The kind comes from the relay error, the last attempt made.
  return Error("direct path: " + direct.display() + "; relay path: " + relayed.display(),
               relayed.kind());
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor executor, EndpointOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      id_(options_.identity.public_key()),
      socket_(strand_),
      accept_signal_(strand_),
      close_signal_(strand_),
      drain_timer_(strand_) {}

EndpointCore::~EndpointCore() = default;

Result<std::shared_ptr<EndpointCore>> EndpointCore::open(asio::any_io_executor executor,
                                                         EndpointOptions options) {
  // All options are checked before anything is opened, so invalid options leave no socket bound.
  if (options.alpns.size() > kMaxAlpns) {
    return fail(Error("at most 8 application protocols", ErrorKind::InvalidInput));
  }
  for (const std::string& alpn : options.alpns) {
    if (alpn.empty() || alpn.size() > kMaxAlpnLength) {
      return fail(Error("an application protocol name has 1 to 32 bytes", ErrorKind::InvalidInput));
    }
  }
  std::shared_ptr<EndpointCore> core(new EndpointCore(std::move(executor), std::move(options)));
  auto tls = TlsContext::make(core->options_.identity);
  if (!tls) return fail(std::move(tls).error().context("cannot set up TLS"));
  core->tls_ = std::move(*tls);

  const asio::ip::udp::endpoint requested = core->options_.bind;
  asio::ip::udp::endpoint local = requested;
  if (requested.address().is_v6() && requested.address().is_unspecified() &&
      !UdpSocket::ipv6_available()) {
    // A host without IPv6: IPv4 alone on the same port.
    local = asio::ip::udp::endpoint(asio::ip::address_v4::any(), requested.port());
  }
  auto opened = core->socket_.open(local, core->options_.limits.socket_buffer);
  if (!opened) {
    // The error names the requested address, not the IPv4 fallback actually tried.
    return fail(std::move(opened).error().context("cannot bind the endpoint's socket to " +
                                                  describe(requested)));
  }
  // Read back so that port 0 is replaced by the port the system assigned.
  local = core->socket_.local_endpoint();
  core->local_ = to_address(local);
  core->bound_ = {local};
  // paths_ must exist before start_relays(), whose refresh_direct_addresses() and
  // update_own_addresses() both use it.
  core->paths_ = std::make_unique<PathDiscovery>(*core, core->strand_, core->options_.identity,
                                                 core->options_.limits.paths);
  // Called only once the core is owned by the shared_ptr, since start_relays() takes
  // weak_from_this() for its callbacks.
  core->start_relays();
  return core;
}

void EndpointCore::start_relays() {
  // The relay callbacks hold only a weak pointer, so they do not keep the core alive and do
  // nothing once it is gone.
  std::weak_ptr<EndpointCore> weak = weak_from_this();
  relays_ = std::make_unique<EndpointRelays>(
      strand_, options_.identity, options_.resolver, options_.limits.relay_client,
      [weak](const RelayUrl& relay, const EndpointId& src, std::span<const std::uint8_t> datagram) {
        if (auto self = weak.lock()) self->receive_relayed(relay, src, datagram);
      },
      [weak] {
        if (auto self = weak.lock()) self->relays_changed();
      },
      [weak] {
        // The connections a batch of relayed datagrams touched answer once for all of them.
        if (auto self = weak.lock(); self && !self->close_done_) self->flush_touched();
      });
  // Direct addresses are read before the relays start, so update_own_addresses() lists them even
  // when no relay connects.
  refresh_direct_addresses();
  relays_->start_configured(options_.relays);
  update_own_addresses();
}

void EndpointCore::receive_relayed(const RelayUrl& relay, const EndpointId& src,
                                   std::span<const std::uint8_t> datagram) {
  if (close_done_) return;
  // Index 0 means the relay path table has no room; the datagram is dropped.
  std::uint64_t index = relay_paths_.index_for(relay.text(), src);
  if (index == 0) return;  // the table is full
  // Path messages arriving through a relay reach the path search together with the relay path they
  // came by.
  if (is_path_message(datagram)) {
    paths_->on_relayed(RelayPath{index, relay.text(), src}, datagram);
    return;
  }
  // Handed on at the end of the relay client's batch.
  handle_datagram(relay_local_address(), relay_address(index), datagram);
}

void EndpointCore::relays_changed() {
  if (close_done_) return;
  update_own_addresses();
  // A relay named by its host name answers STUN at the address its client connected to (IPv4
  // only: every server's answer is compared to tell the NAT's mapping, and one family's cannot be
  // compared with the other's).
  for (const RelayConnectionStatus& relay : relays_->status()) {
    auto port = relay.url.port();
    const auto& at = relay.state.address;
    // Relays given by IP address were added as STUN servers in start(); those without a port,
    // without a connected address, or reached over IPv6 are skipped.
    if (relay.url.host_address() || !port || !at || !at->is_v4()) continue;
    paths_->add_stun_server({*at, *port});
  }
}

void EndpointCore::refresh_direct_addresses() {
  asio::ip::udp::endpoint local = socket_.local_endpoint();
  std::vector<asio::ip::udp::endpoint> direct = reachable_at(local, socket_.is_v6());
  if (paths_) paths_->set_local_addresses(direct);
  // The address lists are read from any thread by bound_addresses() and own_addresses(), hence the
  // lock.
  std::lock_guard<std::mutex> hold(addresses_lock_);
  bound_ = {local};
  direct_ = std::move(direct);
}

void EndpointCore::update_own_addresses() {
  std::optional<RelayUrl> home = relays_->home();
  bool home_changed;
  {
    std::lock_guard<std::mutex> hold(addresses_lock_);
    // Compared before overwriting, so the home relay is logged only when it changes.
    home_changed = home != home_;
    home_ = home;
    // own_ is rebuilt from scratch: direct addresses first in interface order, then the home
    // relay, as own_addresses() documents.
    own_.clear();
    for (const auto& direct : direct_)
      own_.push_back(OwnAddress{direct});
    if (home) own_.push_back(OwnAddress{*home});
  }
  if (home_changed) {
    if (home) {
      logger()->info("home relay is {}", home->text());
    } else {
      logger()->info("no home relay connected");
    }
  }
  netreport_logger()->debug("network report: {}; {}", relays_->report(), paths_->report_text());
}

std::optional<RelayUrl> EndpointCore::home_relay() const {
  std::lock_guard<std::mutex> hold(addresses_lock_);
  return home_;
}

std::vector<OwnAddress> EndpointCore::own_addresses() const {
  std::lock_guard<std::mutex> hold(addresses_lock_);
  return own_;
}

std::vector<asio::ip::udp::endpoint> EndpointCore::bound_addresses() const {
  std::lock_guard<std::mutex> hold(addresses_lock_);
  return bound_;
}

void EndpointCore::set_relay_sender(Endpoint::RelaySender sender) {
  // relay_sender_ is only touched on the strand; dispatch runs at once when already there and
  // otherwise posts. A sender set after close is ignored.
  asio::dispatch(strand_, [self = shared_from_this(), sender = std::move(sender)]() mutable {
    if (!self->close_done_) self->relay_sender_ = std::move(sender);
  });
}

void EndpointCore::deliver_relayed(std::uint64_t index, std::span<const std::uint8_t> datagram) {
  if (!relay_paths_.contains(index)) return;
  // The span is valid only during this call, while the work runs later on the strand, so the bytes
  // are copied.
  std::vector<std::uint8_t> copy(datagram.begin(), datagram.end());
  asio::post(strand_, [self = shared_from_this(), index, copy = std::move(copy)] {
    if (self->close_done_) return;
    if (is_path_message(copy)) {
      if (auto path = self->relay_paths_.find(index)) self->paths_->on_relayed(*path, copy);
      return;
    }
    self->handle_datagram(relay_local_address(), relay_address(index), copy);
    // No relay client batch groups these datagrams, so touched connections are woken after each
    // one.
    self->flush_touched();
  });
}

void EndpointCore::start() {
  // Relays named by a host name become STUN servers later, in relays_changed(), once their client
  // knows the address it connected to.
  wait_readable();
  // Each relay named by its address answers STUN at its port.
  std::vector<asio::ip::udp::endpoint> stun;
  for (const RelayUrl& relay : options_.relays) {
    auto address = relay.host_address();
    auto port = relay.port();
    if (!address || !port) continue;
    stun.emplace_back(*address, *port);
  }
  paths_->start(std::move(stun));
}

void EndpointCore::wait_readable() {
  if (!socket_.is_open()) return;
  // The loop waits for readiness instead of receiving directly, so receive() can pull several
  // datagrams in one batch per wakeup.
  socket_.socket().async_wait(asio::socket_base::wait_read,
                              [self = shared_from_this()](std::error_code ec) {
                                // An error (such as cancellation when the socket closes) or a
                                // closed socket ends the loop; otherwise on_readable() re-arms it
                                // at its end.
                                if (ec || !self->socket_.is_open()) return;
                                self->on_readable();
                              });
}

void EndpointCore::on_readable() {
  // At most four batches run per turn, then the loop flushes and re-arms, letting other strand
  // work run between bursts.
  for (int turn = 0; turn < kReceiveBatchesPerTurn; ++turn) {
    std::size_t count = socket_.receive();
    if (count == 0) break;
    for (std::size_t i = 0; i < count; ++i) {
      UdpSocket::Received got = socket_.received(i);
      // Empty datagrams and sender addresses that would not fit in sockaddr_storage are skipped.
      if (got.bytes.empty() || static_cast<std::size_t>(got.from_length) > sizeof(sockaddr_storage))
        continue;
      Address remote;
      std::memcpy(&remote.storage, got.from, static_cast<std::size_t>(got.from_length));
      remote.length = got.from_length;
      // A segment of 0 means a single datagram; otherwise the buffer holds several datagrams of
      // that size. For example, 3000 bytes with segment 1200 split into 1200, 1200 and 600.
      std::size_t segment = got.segment == 0 ? got.bytes.size() : got.segment;
      for (std::size_t at = 0; at < got.bytes.size(); at += segment) {
        handle_datagram(local_, remote,
                        got.bytes.subspan(at, std::min(segment, got.bytes.size() - at)));
      }
    }
    // A batch that did not fill every slot means the socket's queue is empty for now.
    if (count < UdpSocket::kReceiveSlots) break;  // the queue is drained for now
  }
  // Each connection touched by the batches is woken once, after all of them, instead of once per
  // packet.
  flush_touched();
  wait_readable();
}

void EndpointCore::handle_datagram(const Address& local, const Address& remote,
                                   std::span<const std::uint8_t> data) {
  // QUIC packets from our peers always set the fixed bit (0x40), and long headers also set 0x80,
  // so both bits clear marks a non-QUIC datagram. Relay-path sources are excluded here because
  // receive_relayed handles their path messages.
  if (!data.empty() && (data[0] & 0xC0) == 0 && (is_path_message(data) || stun::is_stun(data))) {
    // Not QUIC (our peers keep its fixed bit at 1): the direct-path search's messages or STUN.
    if (!relay_index(remote.get())) paths_->on_direct(remote, data);
    return;
  }
  ngtcp2_version_cid ids;
  // Datagrams whose version and connection ids cannot be decoded with the endpoint's connection id
  // length are dropped.
  if (ngtcp2_pkt_decode_version_cid(&ids, data.data(), data.size(), kCidLength) != 0) return;
  CidKey key = CidKey::of(ids.dcid, ids.dcidlen);
  if (std::shared_ptr<ConnectionState> conn = find_cid(key)) {
    // The connection reads it on its strand, with the rest of the batch.
    if (conn->enqueue(local, remote, data)) touched_.push_back(std::move(conn));
    return;
  }
  // Only a client's first packets come without a known id, and ours are never this large.
  if (data.size() > kMaxKeptDatagram) return;
  if (auto it = pending_.find(key); it != pending_.end()) {
    // Repeats beyond kMaxDatagramsPerAttempt are dropped silently; the attempt keeps its first
    // packets.
    if (it->second->datagrams.size() < kMaxDatagramsPerAttempt) {
      it->second->datagrams.emplace_back(data.begin(), data.end());
    }
    return;
  }
  ngtcp2_pkt_hd header;
  // ngtcp2_accept rejects anything that cannot open a connection, such as short-header packets for
  // an unknown id.
  if (ngtcp2_accept(&header, data.data(), data.size()) != 0) return;  // not a first packet
  const Limits& limits = options_.limits;
  // Live and pending connections count together: with max_connections 100, 98 live and 2 pending,
  // a new attempt is refused, as it also is when closed or when the accept queue is full.
  if (closed_ || live_.size() + pending_.size() >= limits.max_connections ||
      accept_queue_.size() >= limits.max_pending_incoming) {
    refuse_stateless(header, local, remote);
    return;
  }
  auto pending = std::make_shared<PendingIncoming>();
  pending->dcid = key;
  pending->local = local;
  pending->remote = remote;
  pending->datagrams.emplace_back(data.begin(), data.end());
  // The pending_ entry lets repeats of this first packet join the attempt; the accept queue feeds
  // next_incoming(), which the notify wakes.
  pending_.emplace(key, pending);
  accept_queue_.push_back(std::move(pending));
  accept_signal_.notify();
}

std::shared_ptr<ConnectionState> EndpointCore::find_cid(const CidKey& cid) const {
  // Connections register and remove their ids from their own strands while lookups run here, hence
  // the lock.
  std::lock_guard<std::mutex> hold(cid_lock_);
  auto it = by_cid_.find(cid);
  return it == by_cid_.end() ? nullptr : it->second;
}

void EndpointCore::flush_touched() {
  for (auto& conn : touched_)
    conn->deliver();
  touched_.clear();  // its room stays for the next batch
}

void EndpointCore::refuse_stateless(const ngtcp2_pkt_hd& header, const Address& local,
                                    const Address& remote) {
  (void)local;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  // The refusal is built from the client's header alone, with its source and destination ids
  // swapped for the reply, so no connection state is kept for it.
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(),
                                                        header.version, &header.scid, &header.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) {
    send_raw(remote, std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(n)),
             static_cast<std::size_t>(n));
  }
}

asio::awaitable<std::optional<std::shared_ptr<PendingIncoming>>> EndpointCore::next_incoming() {
  for (;;) {
    while (!accept_queue_.empty()) {
      auto pending = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      // Attempts already taken (refused, or accepted elsewhere) are skipped instead of being
      // handed out again.
      if (!pending->taken) co_return pending;
    }
    if (closed_) co_return std::nullopt;
    // A false wake means the signal ended and nothing more will come; on a true wake the loop
    // checks the queue and closed_ again.
    bool woke = co_await accept_signal_.wait();
    if (!woke) co_return std::nullopt;
  }
}

asio::awaitable<Result<std::shared_ptr<ConnectionState>>> EndpointCore::accept_incoming(
    std::shared_ptr<PendingIncoming> pending) {
  if (closed_) co_return fail(Error("endpoint closed"));
  if (pending->taken) {
    co_return fail(Error("the attempt was already accepted or refused", ErrorKind::InvalidInput));
  }
  // Marked taken and removed from pending_ before any suspension, so a refuse or second accept
  // that runs meanwhile does nothing.
  pending->taken = true;
  pending_.erase(pending->dcid);
  ngtcp2_pkt_hd header;
  // The attempt is created with its first datagram and cleared only after being marked taken, so
  // front() exists here.
  const std::vector<std::uint8_t>& first = pending->datagrams.front();
  if (ngtcp2_accept(&header, first.data(), first.size()) != 0) {
    co_return fail(Error("not a connection attempt", ErrorKind::InvalidData));
  }
  auto made = ConnectionState::server(shared_from_this(), pending->local, pending->remote, header);
  if (!made) co_return std::move(made).failure();
  std::shared_ptr<ConnectionState> conn = std::move(*made);
  // Counting it in live_ right away keeps it under max_connections while the handshake runs.
  live_.insert(conn);
  // The handshake runs on the connection's strand, starting with the packets kept so far.
  for (const auto& datagram : pending->datagrams)
    conn->enqueue(pending->local, pending->remote, datagram);
  pending->datagrams.clear();
  auto handshaking =
      on_strand<Result<void>>(conn->strand(), [conn]() -> asio::awaitable<Result<void>> {
        conn->drain_inbox();
        Result<void> ok = co_await conn->established();
        // A handshake that failed while still in Handshaking is aborted so the connection ends;
        // one that already moved to closing keeps repeating its goodbye.
        if (!ok && conn->phase() == ConnectionState::Phase::Handshaking) conn->abort(ok.error());
        co_return ok;
      });
  Result<void> ok = co_await std::move(handshaking);
  if (!ok) co_return std::move(ok).failure();
  co_return conn;
}

void EndpointCore::refuse_incoming(PendingIncoming& pending) {
  if (pending.taken) return;
  pending.taken = true;
  pending_.erase(pending.dcid);
  ngtcp2_pkt_hd header;
  if (!pending.datagrams.empty()) {
    const std::vector<std::uint8_t>& first = pending.datagrams.front();
    // No refusal is sent once the socket has stopped.
    if (ngtcp2_accept(&header, first.data(), first.size()) == 0 && !close_done_) {
      refuse_stateless(header, pending.local, pending.remote);
    }
  }
  pending.datagrams.clear();
}

asio::awaitable<Result<std::shared_ptr<ConnectionState>>> EndpointCore::connect(
    EndpointAddr target, std::string alpn, ClientTlsOptions tls) {
  if (closed_) co_return fail(Error("endpoint closed"));
  if (alpn.empty() || alpn.size() > kMaxAlpnLength) {
    co_return fail(
        Error("an application protocol name has 1 to 32 bytes", ErrorKind::InvalidInput));
  }
  // Outgoing connects share the same limit as incoming attempts.
  if (live_.size() + pending_.size() >= options_.limits.max_connections) {
    co_return fail(Error("too many connections"));
  }
  std::optional<Address> remote;
  for (const auto& direct : target.direct) {
    // The first direct address usable by this socket's address family is the one dialed; the
    // others are ignored.
    if (auto reachable = for_socket(direct, socket_.is_v6())) {
      remote = to_address(*reachable);
      break;
    }
  }
  if (!remote && !target.relay) {
    co_return fail(Error("no usable address for the peer", ErrorKind::InvalidInput));
  }
  if (!remote) {
    auto relayed = connect_relayed(target.id, *target.relay, alpn, tls);
    co_return co_await std::move(relayed);
  }
  std::optional<SteadyClock::time_point> deadline;
  // A deadline is set only when a relay can take over; without one the handshake waits for
  // established() to settle.
  if (target.relay) deadline = SteadyClock::now() + options_.limits.direct_fallback;
  auto direct = handshake(local_, *remote, target.id, alpn, tls, deadline);
  auto conn = co_await std::move(direct);
  // A direct success still prepares the relay path, so the path search can move the connection
  // there later.
  if (conn && target.relay && !closed_) keep_relay_for(*conn, *target.relay);
  // No relay attempt follows a success, a missing relay, a closed endpoint, or a cancelled
  // handshake.
  if (conn || !target.relay || closed_ || conn.error().kind() == ErrorKind::Cancelled) {
    co_return conn;
  }
  logger()->debug("direct handshake with {} failed ({}); trying the relay path",
                  to_string(target.id), conn.error().display());
  auto relayed = connect_relayed(target.id, *target.relay, alpn, tls);
  auto second = co_await std::move(relayed);
  if (!second) co_return fail(both_failed(conn.error(), second.error()));
  co_return second;
}

void EndpointCore::keep_relay_for(const std::shared_ptr<ConnectionState>& conn,
                                  const RelayUrl& relay) {
  // With a relay sender set, no relay client of the endpoint carries the traffic, so none is
  // looked up or reconnected.
  if (!relay_sender_) {
    // Our own client for the relay carries the connection once it falls back.
    std::shared_ptr<RelayClient> client = relays_->client_for(relay);
    if (!client) return;
    if (client->state().kind == RelayState::Kind::Disconnected) client->reconnect_now();
  }
  std::uint64_t index = relay_paths_.index_for(relay.text(), conn->remote_id());
  // Index 0 means the relay path table is full; the connection then gets no relay fallback.
  if (index == 0) return;  // the table is full
  if (auto path = relay_paths_.find(index)) paths_->fall_back_through(conn, *path);
}

asio::awaitable<Result<std::shared_ptr<ConnectionState>>> EndpointCore::handshake(
    Address local, Address remote, EndpointId id, std::string alpn, ClientTlsOptions tls,
    std::optional<SteadyClock::time_point> deadline) {
  if (closed_) co_return fail(Error("endpoint closed"));
  if (live_.size() + pending_.size() >= options_.limits.max_connections) {
    co_return fail(Error("too many connections"));
  }
  auto made = ConnectionState::client(shared_from_this(), local, remote, id, alpn, tls);
  if (!made) co_return std::move(made).failure();
  std::shared_ptr<ConnectionState> conn = std::move(*made);
  live_.insert(conn);
  // Only the count is captured, to format the timeout message on the connection's strand.
  const auto fallback_ms = options_.limits.direct_fallback.count();
  // The handshake runs on the connection's strand.
  auto handshaking = on_strand<Result<void>>(
      conn->strand(), [conn, deadline, fallback_ms]() -> asio::awaitable<Result<void>> {
        // This flush writes the client's first packets.
        conn->flush();
        Result<void> ok;
        if (deadline) {
          auto waiting = wait_until(
              conn->strand(), conn->state_signal_, *deadline,
              [conn] {
                return conn->phase() != ConnectionState::Phase::Handshaking ||
                       conn->error_.has_value();
              },
              conn);
          // The phase is checked first, so a handshake that completed counts even if the deadline
          // also passed; the connection's own error comes next, then the timeout, and any other
          // end of the wait is reported as cancelled.
          bool settled = co_await std::move(waiting);
          if (conn->phase() == ConnectionState::Phase::Established) {
            ok = Result<void>();
          } else if (conn->error_) {
            ok = fail(*conn->error_);
          } else if (!settled) {
            ok = fail(Error(
                "the handshake did not complete within " + std::to_string(fallback_ms) + " ms",
                ErrorKind::TimedOut));
          } else {
            ok = fail(Error("handshake cancelled", ErrorKind::Cancelled));
          }
        } else {
          auto established = conn->established();
          ok = co_await std::move(established);
        }
        // A failed handshake closes itself (and repeats its goodbye a while); an abandoned one
        // ends here.
        if (!ok && conn->phase() == ConnectionState::Phase::Handshaking) conn->abort(ok.error());
        co_return ok;
      });
  Result<void> ok = co_await std::move(handshaking);
  if (!ok) co_return std::move(ok).failure();
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<ConnectionState>>> EndpointCore::connect_relayed(
    EndpointId id, RelayUrl relay, std::string alpn, ClientTlsOptions tls) {
  if (closed_) co_return fail(Error("endpoint closed"));
  // With a relay sender set, packets go through it and no relay client has to be connected first.
  if (!relay_sender_) {
    // Our own client for the relay carries the packets: it must be connected first, or the
    // first packets would be dropped.
    std::shared_ptr<RelayClient> client = relays_->client_for(relay);
    if (!client) co_return fail(Error("endpoint closed"));
    if (client->state().kind == RelayState::Kind::Disconnected) client->reconnect_now();
    auto self = shared_from_this();
    // The wait ends when the client is connected, the endpoint closes, or handshake_timeout
    // passes.
    auto waiting = wait_until(
        strand_, relays_->changed(), SteadyClock::now() + options_.limits.handshake_timeout,
        [self, client] {
          return self->closed_ || client->state().kind == RelayState::Kind::Connected;
        },
        relays_->changed_owner());
    bool ready = co_await std::move(waiting);
    if (closed_) co_return fail(Error("endpoint closed"));
    if (!ready) {
      RelayState state = client->state();
      // The relay client's last error is reported when it has one, as it says more than the
      // timeout.
      std::string why = state.last_error
                            ? *state.last_error
                            : "no connection within " +
                                  std::to_string(options_.limits.handshake_timeout.count()) + " ms";
      co_return fail(Error("cannot reach relay " + relay.text() + ": " + why, ErrorKind::TimedOut));
    }
  }
  std::uint64_t index = relay_paths_.index_for(relay.text(), id);
  if (index == 0) co_return fail(Error("too many relay paths"));
  auto started =
      handshake(relay_local_address(), relay_address(index), id, alpn, tls, std::nullopt);
  co_return co_await std::move(started);
}

asio::awaitable<void> EndpointCore::close() {
  if (close_done_) co_return;
  const SteadyClock::time_point deadline = SteadyClock::now() + options_.limits.close_timeout;
  // A second close() only waits for the first to finish; close_signal_ is notified when the socket
  // has stopped.
  if (draining_) {
    while (!close_done_) {
      bool woke = co_await close_signal_.wait();
      if (!woke) co_return;
    }
    co_return;
  }
  // closed_ stops new connects and accepts; draining_ lets connection_ended() cancel the drain
  // timer once the last connection leaves.
  closed_ = true;
  draining_ = true;
  paths_->stop();
  accept_signal_.notify();
  for (auto& pending : accept_queue_)
    refuse_incoming(*pending);
  accept_queue_.clear();
  // A copy is iterated because refuse_incoming() erases entries from pending_.
  for (auto& [key, pending] : std::unordered_map(pending_))
    refuse_incoming(*pending);

  Error why("endpoint closed");
  std::vector<std::shared_ptr<ConnectionState>> conns(live_.begin(), live_.end());
  for (auto& conn : conns) {
    // Each connection's state lives on its own strand, so close() is posted there.
    asio::post(conn->strand(), [conn, why] { conn->close(0, "endpoint closed", why); });
  }
  // The timer runs until the deadline unless connection_ended() or finish_shutdown() cancels it
  // earlier.
  if (!live_.empty()) {
    // Each connection stays for its closing period to repeat its goodbye; the deadline bounds
    // the wait.
    drain_timer_.expires_at(deadline);
    std::error_code ignored;
    co_await drain_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Connections still live after the wait are aborted one by one on their strands, each awaited in
  // turn.
  conns.assign(live_.begin(), live_.end());
  for (auto& conn : conns) {
    auto aborting = on_strand<bool>(conn->strand(), [conn, why]() -> asio::awaitable<bool> {
      conn->abort(why);
      co_return true;
    });
    co_await std::move(aborting);
  }
  // The relays carried the goodbyes of relayed connections; they go last.
  auto relays_closing = relays_->close(deadline);
  co_await std::move(relays_closing);
  // The router's mapping is removed by the mapper's own thread; wait for it until the deadline.
  asio::steady_timer poll(strand_);
  // port_mapping_stopped() is polled every 20 ms, giving up at the shared deadline.
  while (!paths_->port_mapping_stopped() && SteadyClock::now() < deadline) {
    poll.expires_after(std::chrono::milliseconds(20));
    std::error_code ignored;
    co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  stop_socket();
  draining_ = false;
  close_signal_.notify();
}

void EndpointCore::shutdown() {
  // shutdown() is the destructor's path: nothing is awaited, and it does nothing once close()
  // finished or a shutdown started.
  if (close_done_ || shutting_down_) return;
  shutting_down_ = true;
  closed_ = true;
  paths_->stop();
  accept_signal_.notify();
  for (auto& pending : accept_queue_)
    refuse_incoming(*pending);
  accept_queue_.clear();
  for (auto& [key, pending] : std::unordered_map(pending_))
    refuse_incoming(*pending);
  Error why("endpoint closed");
  std::vector<std::shared_ptr<ConnectionState>> conns(live_.begin(), live_.end());
  if (conns.empty()) {
    finish_shutdown();
    return;
  }
  // Each connection says goodbye on its strand; the socket and the relays, which carry the
  // goodbyes, close after the last of them.
  auto left = std::make_shared<std::atomic<std::size_t>>(conns.size());
  for (auto& conn : conns) {
    asio::post(conn->strand(), [self = shared_from_this(), conn, why, left] {
      conn->abort(why);
      if (left->fetch_sub(1) == 1) {
        asio::post(self->strand_, [self] { self->finish_shutdown(); });
      }
    });
  }
}

void EndpointCore::finish_shutdown() {
  // Skipped when a close() already finished, which has stopped the socket itself.
  if (close_done_) return;
  relays_->shutdown();
  stop_socket();
  // Cancelling the drain timer releases a close() still waiting on it.
  drain_timer_.cancel();
  close_signal_.notify();
}

void EndpointCore::stop_socket() {
  // close_done_ is set first, so strand handlers that run later see the endpoint finished.
  close_done_ = true;
  {
    // The exclusive lock waits for sends in progress on connection strands, which hold the shared
    // lock, before the socket closes.
    std::unique_lock<std::shared_mutex> hold(socket_lock_);
    socket_.close();
  }
  {
    // Nothing reaches the endpoint any more.
    std::lock_guard<std::mutex> hold(addresses_lock_);
    direct_.clear();
    home_.reset();
    own_.clear();
  }
  {
    std::lock_guard<std::mutex> hold(waiters_lock_);
    send_waiters_.clear();
  }
  touched_.clear();
  pending_.clear();
  accept_queue_.clear();
  relay_sender_ = nullptr;
}

void EndpointCore::network_change() {
  if (closed_) return;
  // The socket listens on the address it was given, so the set of interfaces behind an
  // unspecified address follows the host by itself and connections keep their paths; the
  // address record is read again and the relays check their connections.
  refresh_direct_addresses();
  relays_->reconnect_all();
  update_own_addresses();
}

bool EndpointCore::add_cid(const CidKey& cid, const std::shared_ptr<ConnectionState>& conn) {
  std::lock_guard<std::mutex> hold(cid_lock_);
  // Returns false when the id is already registered; emplace leaves the existing entry in place.
  return by_cid_.emplace(cid, conn).second;
}

void EndpointCore::remove_cid(const CidKey& cid) {
  std::lock_guard<std::mutex> hold(cid_lock_);
  by_cid_.erase(cid);
}

void EndpointCore::connection_ended(const std::shared_ptr<ConnectionState>& conn) {
  {
    std::lock_guard<std::mutex> hold(waiters_lock_);
    // Send waiters are trimmed at once under their lock; live_ belongs to the strand, so the erase
    // and the drain check are posted there.
    std::erase(send_waiters_, conn);
  }
  asio::post(strand_, [self = shared_from_this(), conn] {
    self->live_.erase(conn);
    if (self->draining_ && self->live_.empty()) self->drain_timer_.cancel();
  });
}

bool EndpointCore::send(const Address& remote, std::span<const std::uint8_t> data,
                        std::size_t segment, std::size_t& sent,
                        const std::shared_ptr<ConnectionState>& conn) {
  sent = 0;
  // A relay-path address goes to the relay, and the whole batch counts as sent.
  if (auto index = relay_index(remote.get())) {
    send_relay_batch(*index, data, segment);
    sent = data.size();
    return true;
  }
  // When the socket took only part, `sent` says how much; the connection is registered to flush
  // again once the socket is writable.
  if (send_socket(remote, data, segment, sent)) return true;
  if (conn) flush_when_writable(conn);
  return false;
}

void EndpointCore::send_relay_batch(std::uint64_t index, std::span<const std::uint8_t> data,
                                    std::size_t segment) {
  // A zero segment would never advance the split loop below, so such batches are ignored.
  if (data.empty() || segment == 0) return;
  auto forward = [self = shared_from_this(), index, segment](std::span<const std::uint8_t> bytes) {
    if (self->close_done_) return;
    std::optional<RelayPath> path = self->relay_paths_.find(index);
    if (!path) return;
    for (std::size_t at = 0; at < bytes.size(); at += segment) {
      auto datagram = bytes.subspan(at, std::min(segment, bytes.size() - at));
      if (self->relay_sender_) {
        self->relay_sender_(*path, datagram);
      } else {
        self->relays_->send(*path, datagram);
      }
    }
  };
  // Off the strand, the bytes are copied, since the caller's span does not outlive this call.
  if (strand_.running_in_this_thread()) {
    forward(data);
    return;
  }
  // The relay clients live on the endpoint's strand: the batch goes there in one piece.
  asio::post(strand_, [forward, copy = std::vector<std::uint8_t>(data.begin(), data.end())] {
    forward(copy);
  });
}

bool EndpointCore::send_socket(const Address& remote, std::span<const std::uint8_t> data,
                               std::size_t segment, std::size_t& sent) {
  // A shared lock lets connections on several strands send at once while stop_socket() waits for
  // exclusive access.
  std::shared_lock<std::shared_mutex> hold(socket_lock_);
  if (!socket_.is_open()) {
    // A closed socket reports everything as sent, so the connection does not wait for writability
    // that will never come.
    sent = data.size();  // nothing goes anywhere any more
    return true;
  }
  return socket_.send(remote, data, segment, sent) == UdpSocket::SendResult::Done;
}

void EndpointCore::send_raw(const Address& remote, std::span<const std::uint8_t> data,
                            std::size_t segment) {
  if (auto index = relay_index(remote.get())) {
    send_relay_batch(*index, data, segment);
    return;
  }
  std::size_t sent = 0;
  // Whatever the socket did not take is dropped; callers of send_raw get no result.
  send_socket(remote, data, segment, sent);
}

void EndpointCore::send_direct(const asio::ip::udp::endpoint& to,
                               std::span<const std::uint8_t> datagram) {
  if (close_done_) return;
  // Addresses that this socket's family cannot reach are dropped.
  auto reachable = for_socket(to, socket_.is_v6());
  if (!reachable) return;
  send_raw(to_address(*reachable), datagram, datagram.size());
}

void EndpointCore::send_relayed(const RelayPath& path, std::span<const std::uint8_t> datagram) {
  if (close_done_) return;
  if (relay_sender_) {
    relay_sender_(path, datagram);
  } else {
    relays_->send(path, datagram);
  }
}

void EndpointCore::flush_when_writable(const std::shared_ptr<ConnectionState>& conn) {
  {
    std::lock_guard<std::mutex> hold(waiters_lock_);
    // Each connection is listed once, however often its sends were blocked.
    if (std::find(send_waiters_.begin(), send_waiters_.end(), conn) == send_waiters_.end()) {
      send_waiters_.push_back(conn);
    }
    // Only one write wait runs at a time; later callers just join the list.
    if (waiting_writable_) return;
    waiting_writable_ = true;
  }
  // The wait is started on the strand, where the socket's asynchronous operations run.
  asio::dispatch(strand_, [self = shared_from_this()] { self->wait_writable(); });
}

void EndpointCore::wait_writable() {
  auto wake_waiters = [this](bool socket_gone) {
    std::vector<std::shared_ptr<ConnectionState>> waiters;
    {
      std::lock_guard<std::mutex> hold(waiters_lock_);
      // The list is swapped out and the flag cleared under the lock, so a connection blocked again
      // during its flush starts a fresh wait.
      waiters.swap(send_waiters_);
      waiting_writable_ = false;
    }
    // With the socket gone the waiters are dropped without a flush.
    if (socket_gone) return;
    for (auto& conn : waiters)
      asio::post(conn->strand(), [conn] { conn->flush(); });
  };
  if (close_done_ || !socket_.is_open()) {
    wake_waiters(true);
    return;
  }
  socket_.socket().async_wait(asio::socket_base::wait_write,
                              [self = shared_from_this(), wake_waiters](std::error_code ec) {
                                wake_waiters(ec || !self->socket_.is_open());
                              });
}

}  // namespace wendrel::p2p::detail
