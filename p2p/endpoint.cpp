/*
 * Gives the public endpoint and incoming-attempt handles: each call moves onto the endpoint core's
 * strand (through on_strand or co_spawn), runs the core's operation there, and brings the result
 * back to the caller. A successful connect or accept wraps the core's ConnectionState in a
 * ConnectionKeep inside a Connection, and failures gain context that names the step or the peer.
 * Incoming owns one pending attempt until accept() takes it; dropping, overwriting or refusing it
 * posts refuse_incoming to the strand, and the endpoint's destructor posts shutdown there too.
 */
#include "p2p/endpoint.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "p2p/connection_keep.hpp"
#include "p2p/connection_state.hpp"
#include "p2p/endpoint_core.hpp"

namespace wendrel::p2p {

Incoming::Incoming(std::shared_ptr<detail::EndpointCore> core,
                   std::shared_ptr<detail::PendingIncoming> pending)
    : core_(std::move(core)), pending_(std::move(pending)) {}

Incoming& Incoming::operator=(Incoming&& other) noexcept {
  if (this != &other) {
    // The attempt this object held is refused before the other's is taken over; without it, the
    // replaced attempt would be dropped with no answer to its peer.
    refuse();
    core_ = std::move(other.core_);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Incoming::~Incoming() {
  // After accept() or refuse() pending_ is empty, so this does nothing; an attempt never taken is
  // turned away.
  refuse();
}

asio::awaitable<Result<Connection>> Incoming::accept() {
  auto core = core_;
  // pending_ is moved out before the strand hop, so a second accept() fails here and a later
  // refuse() or destructor finds nothing to refuse.
  auto pending = std::move(pending_);
  if (!pending) {
    co_return fail(Error("the attempt was already accepted or refused", ErrorKind::InvalidInput));
  }
  auto op = detail::on_strand<Result<Connection>>(
      core->strand(), [core, pending]() -> asio::awaitable<Result<Connection>> {
        auto conn = co_await core->accept_incoming(pending);
        if (!conn) co_return std::move(conn).failure();
        co_return Connection(std::make_shared<detail::ConnectionKeep>(std::move(*conn)));
      });
  auto result = co_await std::move(op);
  if (!result) co_return fail(std::move(result).error().context("incoming handshake failed"));
  co_return result;
}

void Incoming::refuse() {
  if (!pending_) return;
  auto strand = core_->strand();
  // The core's attempt tables live on its strand; the lambda holds core and pending, so both
  // outlive this handle until the refusal has run.
  asio::post(strand,
             [core = core_, pending = std::move(pending_)] { core->refuse_incoming(*pending); });
}

asio::ip::udp::endpoint Incoming::remote_address() const {
  // Addresses of relay paths carry a relay index; for them a default-constructed endpoint is
  // returned, as no direct address exists.
  if (!pending_ || detail::relay_index(pending_->remote.get())) return {};
  return detail::to_endpoint(pending_->remote.get(), pending_->remote.length);
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

asio::awaitable<Result<std::shared_ptr<Endpoint>>> Endpoint::bind(asio::any_io_executor executor,
                                                                  EndpointOptions options) {
  auto core = detail::EndpointCore::open(std::move(executor), std::move(options));
  if (!core) co_return std::move(core).failure();
  auto endpoint = std::make_shared<Endpoint>(std::move(*core));
  // start() begins the receive loop and the path search, both of which belong to the strand, so it
  // is posted there rather than called here.
  asio::post(endpoint->core_->strand(), [core = endpoint->core_] { core->start(); });
  co_return endpoint;
}

Endpoint::~Endpoint() {
  auto strand = core_->strand();
  // core_ is moved into the handler, which keeps the core alive until shutdown() has run; shutdown
  // aborts connections without waiting for them to drain.
  asio::post(strand, [core = std::move(core_)] { core->shutdown(); });
}

EndpointId Endpoint::id() const {
  return core_->id();
}

std::vector<asio::ip::udp::endpoint> Endpoint::bound_addresses() const {
  return core_->bound_addresses();
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto core = core_;
  auto op = detail::on_strand<std::optional<Incoming>>(
      core->strand(), [core]() -> asio::awaitable<std::optional<Incoming>> {
        auto pending = co_await core->next_incoming();
        if (!pending) co_return std::nullopt;
        // Made on the strand: if the caller is gone by now, the attempt is refused.
        co_return Incoming(core, std::move(*pending));
      });
  co_return co_await std::move(op);
}

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr target, std::string alpn) {
  auto core = core_;
  // The id is formatted before target is moved into the lambda, so the error can still name the
  // peer.
  std::string id = to_string(target.id);
  auto op = detail::on_strand<Result<Connection>>(
      core->strand(),
      [core, target = std::move(target),
       alpn = std::move(alpn)]() mutable -> asio::awaitable<Result<Connection>> {
        auto connecting =
            core->connect(std::move(target), std::move(alpn), detail::ClientTlsOptions());
        auto conn = co_await std::move(connecting);
        if (!conn) co_return std::move(conn).failure();
        co_return Connection(std::make_shared<detail::ConnectionKeep>(std::move(*conn)));
      });
  auto result = co_await std::move(op);
  if (!result) co_return fail(std::move(result).error().context("cannot connect to " + id));
  co_return result;
}

asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  // The core's close() runs as a coroutine on its strand; the caller resumes once the whole close
  // sequence has finished.
  auto op = asio::co_spawn(core->strand(), core->close(), asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<void> Endpoint::network_change() {
  auto core = core_;
  auto op = asio::co_spawn(
      core->strand(),
      [core]() -> asio::awaitable<void> {
        core->network_change();
        co_return;
      },
      asio::use_awaitable);
  co_await std::move(op);
}

std::vector<RelayConnectionStatus> Endpoint::relay_status() const {
  return core_->relay_status();
}

std::optional<RelayUrl> Endpoint::home_relay() const {
  return core_->home_relay();
}

std::vector<OwnAddress> Endpoint::own_addresses() const {
  return core_->own_addresses();
}

void Endpoint::set_relay_sender(RelaySender sender) {
  core_->set_relay_sender(std::move(sender));
}

std::uint64_t Endpoint::relay_path_index(const RelayUrl& relay, const EndpointId& peer) {
  return core_->relay_paths().index_for(relay.text(), peer);
}

void Endpoint::deliver_relayed(std::uint64_t path_index, std::span<const std::uint8_t> datagram) {
  core_->deliver_relayed(path_index, datagram);
}

asio::strand<asio::any_io_executor> Endpoint::strand() const {
  return core_->strand();
}

}  // namespace wendrel::p2p
