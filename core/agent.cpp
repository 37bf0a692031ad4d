// The endpoint start and the endpoint handle.
#include "core/agent.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "support/hex.hpp"

namespace wendrel {
namespace {

// IPv4 before IPv6, then by the address bytes.
bool address_less(const asio::ip::address& a, const asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

asio::ip::address without_scope(const asio::ip::address& address) {
  if (address.is_v4()) return address;
  // Rebuilding from the 16 bytes alone drops the scope id, so fe80::1 seen on two interfaces
  // becomes one address.
  return asio::ip::address_v6(address.to_v6().to_bytes());
}

}  // namespace

std::string_view debug_text(AgentOutcome outcome) {
  switch (outcome) {
    case AgentOutcome::Stopped:
      return "Stopped";
    case AgentOutcome::Revoked:
      return "Revoked";
  }
  // Reached only for a value outside the enum's two members.
  return "Stopped";
}

// A null handle is a no-op; otherwise the handle stays alive until its close has finished and is
// released only afterwards.
asio::awaitable<void> close(std::unique_ptr<AgentHandle> handle) {
  if (!handle) co_return;
  auto closing = handle->close();
  co_await std::move(closing);
  handle.reset();
}

// ---------------------------------------------------------------------------------------------
// The handle

RunningEndpoint::RunningEndpoint(std::shared_ptr<p2p::Endpoint> endpoint, AcceptTask accept_task)
    : endpoint_(std::move(endpoint)), accept_task_(std::move(accept_task)) {}

RunningEndpoint::~RunningEndpoint() {
  // The loop first, so that no further attempt is taken; then the endpoint share.
  accept_task_.abort();
  // The accept loop was only told to stop through a post on the strand and holds its own share, so
  // the endpoint can outlive this handle until that abort runs.
  endpoint_.reset();
}

asio::awaitable<void> RunningEndpoint::close() {
  accept_task_.abort();
  // Moving the share out leaves endpoint_ null, so a second close returns at once and relay_status
  // and local_addresses report empty lists afterwards.
  std::shared_ptr<p2p::Endpoint> endpoint = std::move(endpoint_);
  if (!endpoint) co_return;
  auto closing = endpoint->close();
  co_await std::move(closing);
}

std::vector<RelayStatus> RunningEndpoint::relay_status() const {
  if (!endpoint_) return {};
  const std::vector<p2p::RelayConnectionStatus> relays = endpoint_->relay_status();
  return relay_status_from(relays);
}

std::vector<asio::ip::address> RunningEndpoint::local_addresses() const {
  if (!endpoint_) return {};
  std::vector<asio::ip::address> direct;
  // Only own addresses with a direct socket count; the port is dropped and only the IP kept.
  for (const p2p::OwnAddress& own : endpoint_->own_addresses()) {
    if (const asio::ip::udp::endpoint* socket = own.direct()) direct.push_back(socket->address());
  }
  return sorted_addresses(std::move(direct));
}

asio::awaitable<void> RunningEndpoint::network_change() {
  if (!endpoint_) co_return;
  // A local copy keeps the endpoint alive across the wait even if close clears endpoint_
  // meanwhile.
  std::shared_ptr<p2p::Endpoint> endpoint = endpoint_;
  auto changing = endpoint->network_change();
  co_await std::move(changing);
}

std::vector<RelayStatus> relay_status_from(std::span<const p2p::RelayConnectionStatus> relays) {
  std::vector<RelayStatus> out;
  out.reserve(relays.size());
  for (const p2p::RelayConnectionStatus& relay : relays) {
    RelayStatus status;
    status.url = relay.url.text();
    // A Connecting relay keeps the defaults: not connected and no error.
    switch (relay.state.kind) {
      case p2p::RelayState::Kind::Connected:
        status.connected = true;
        break;
      case p2p::RelayState::Kind::Disconnected:
        status.error = relay.state.last_error;
        break;
      case p2p::RelayState::Kind::Connecting:
        break;
    }
    out.push_back(std::move(status));
  }
  return out;
}

std::vector<asio::ip::address> sorted_addresses(std::vector<asio::ip::address> addresses) {
  for (asio::ip::address& address : addresses)
    address = without_scope(address);
  std::sort(addresses.begin(), addresses.end(), address_less);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

// ---------------------------------------------------------------------------------------------
// The start

Result<p2p::RelayUrl> parse_relay_url(std::string_view text) {
  Result<p2p::RelayUrl> url = p2p::RelayUrl::parse(text);
  // The parser's error becomes the cause, with the offending text named in the context.
  if (!url) return fail(std::move(url).error().context("bad relay url " + std::string(text)));
  return url;
}

asio::awaitable<Result<std::unique_ptr<AgentHandle>>> start_agent(AgentConfig config) {
  // 1. The verifier: the portal's keys in their order, and this binding's agent id.
  const std::string agent_id = to_hex(config.secret_key.public_key());
  std::vector<std::string> key_texts;
  key_texts.reserve(config.portal_keys.size());
  for (const PublicKey& key : config.portal_keys)
    key_texts.push_back(to_hex(key));
  auto verifier = std::make_shared<PassVerifier>(key_texts, agent_id);

  // 2. The endpoint's identity and protocol.
  // Everything else stays at the transport's defaults, which the fields left out here keep.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  p2p::EndpointOptions options{.identity = config.secret_key};
#pragma GCC diagnostic pop
  // The endpoint announces the tunnel protocol name as its only application protocol.
  options.alpns = {std::string(kTunnelAlpn)};

  // 3. The relays, all of them read before anything is bound.
  for (const std::string& text : config.relay_urls) {
    // Any bad URL ends the start before the bind, so nothing is left bound to clean up.
    Result<p2p::RelayUrl> url = parse_relay_url(text);
    if (!url) co_return std::move(url).failure();
    options.relays.push_back(std::move(*url));
  }

  // 4. Name lookups: the system first, then the public name servers; answers kept 60 s.
  options.resolver = Layered::standard();

  // 5. Bind.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto binding = p2p::Endpoint::bind(executor, std::move(options));
  Result<std::shared_ptr<p2p::Endpoint>> bound = co_await std::move(binding);
  // A bind failure returns before the context and accept loop exist; the verifier is simply
  // released.
  if (!bound) co_return fail(std::move(bound).error().context("bind agent endpoint"));
  std::shared_ptr<p2p::Endpoint> endpoint = std::move(*bound);

  // 6. What the stream tasks share.
  auto context = std::make_shared<const EndpointContext>(
      EndpointContext{.allow = std::move(config.allow),
                      .registry = std::move(config.registry),
                      .gateway = config.gateway,
                      .lookup = std::move(config.lookup)});

  // 7. and 8.
  AcceptTask accept_task = spawn_accept_loop(endpoint, std::move(verifier), std::move(context));
  // The endpoint share moves into the handle while the accept loop keeps its own, so both stay
  // valid until the handle is closed or released.
  std::unique_ptr<AgentHandle> handle =
      std::make_unique<RunningEndpoint>(std::move(endpoint), std::move(accept_task));
  co_return handle;
}

}  // namespace wendrel
