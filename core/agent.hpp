// The tunnel endpoint of one binding: its start, its accept loop with one task per connection
// and one per stream, the stream task that checks a pass and opens a tunnel to its target, and
// the handle through which the binding's supervisor steers the running endpoint.
//
// Road of one tunnel: a client connects with the protocol name "wendrel/1"; `accept_loop` hands
// the attempt to `serve_connection`, which hands every stream the client opens to
// `serve_stream`. That task reads the open frame, checks the pass, resolves the target, applies
// the binding's policy, connects by TCP, answers, records the tunnel and copies bytes both ways.
//
// Every task of one endpoint runs on the endpoint's strand (the transport keeps all of an
// endpoint's state there): the tasks interleave at their waits, and stopping a task that waits
// inside the transport happens on the same strand as the transport's own work.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/allow.hpp"
#include "core/dns.hpp"
#include "core/pass.hpp"
#include "core/path.hpp"
#include "core/tunnels.hpp"
#include "p2p/connection.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/relay_url.hpp"
#include "p2p/stream.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// The application protocol name of the tunnel protocol.
inline constexpr std::string_view kTunnelAlpn = "wendrel/1";

// The log target of the stream tasks.
inline constexpr std::string_view kAgentLogTarget = "wendrel::agent";

// What all stream tasks of one endpoint share, read-only.
struct EndpointContext {
  // The binding's parsed allow-list; used in mode "gateway" only.
  std::vector<AllowEntry> allow;
  // Where opened tunnels are recorded; without one they are served but not recorded.
  std::optional<TunnelRegistry> registry;
  // Mode "gateway"; false is the policy of "self" (this machine only).
  bool gateway = false;
  // The operating system's host lookup for the targets' names; blocking, so it runs on the
  // system lookup pool. Tests put their own here.
  SystemLookup lookup = getaddrinfo_lookup;
};

// What `start_agent` takes and owns.
struct AgentConfig {
  // The binding's key; its public key is the endpoint's id and, in hexadecimal, the agent id.
  SigningKeyPair secret_key;
  // The usable portal keys, in the portal's order; never empty.
  std::vector<PublicKey> portal_keys;
  bool gateway = false;
  std::vector<AllowEntry> allow;
  // The relay servers' URLs, parsed at start; none switches relay use off.
  std::vector<std::string> relay_urls;
  std::optional<TunnelRegistry> registry;
  // The host lookup of the tunnels' targets (see EndpointContext).
  SystemLookup lookup = getaddrinfo_lookup;
};

// One home relay connection as the endpoint reports it.
struct RelayStatus {
  // The relay's URL, serialized ("https://relay.example.com/").
  std::string url;
  // The last failure; only for a connection that is down and has one.
  std::optional<std::string> error;
  bool connected = false;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// How a binding's supervisor ended.
enum class AgentOutcome { Stopped, Revoked };

// "Stopped" or "Revoked".
std::string_view debug_text(AgentOutcome outcome);

// One running tunnel endpoint, held by exactly one owner (the binding's supervisor).
class AgentHandle {
 public:
  virtual ~AgentHandle() = default;

  // Stops the accept loop, so that no further connection is accepted, then closes the endpoint
  // gracefully and waits until it is closed; open connections are closed, and their stream tasks
  // end with them. The handle is spent afterwards (prefer the free `close` below, which takes
  // it).
  virtual asio::awaitable<void> close() = 0;
  // The home relay connections as the transport reports them now, in its order.
  virtual std::vector<RelayStatus> relay_status() const = 0;
  // The IP addresses of the endpoint's own direct socket addresses, ports dropped, sorted
  // (IPv4 first, then by bytes) and each once.
  virtual std::vector<asio::ip::address> local_addresses() const = 0;
  // Tells the transport that the network may have changed and waits until it has handled that.
  virtual asio::awaitable<void> network_change() = 0;
};

// Closes and releases `handle`.
asio::awaitable<void> close(std::unique_ptr<AgentHandle> handle);

// The handle of a running accept loop. Releasing it, or `abort`, stops the loop at its next wait
// (the tasks the loop started go on). Thread-safe.
class AcceptTask {
 public:
  struct Control;

  AcceptTask() = default;
  explicit AcceptTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  AcceptTask(AcceptTask&&) noexcept = default;
  AcceptTask& operator=(AcceptTask&& other) noexcept;
  AcceptTask(const AcceptTask&) = delete;
  AcceptTask& operator=(const AcceptTask&) = delete;
  ~AcceptTask() { abort(); }

  void abort();
  // True once the loop has ended (aborted, or the endpoint yields no more attempts).
  bool finished() const;

 private:
  std::shared_ptr<Control> control_;
};

// The handle `start_agent` gives: a share of the endpoint and its accept loop. Releasing it
// aborts the loop first and then lets go of the endpoint, without a graceful close.
class RunningEndpoint final : public AgentHandle {
 public:
  RunningEndpoint(std::shared_ptr<p2p::Endpoint> endpoint, AcceptTask accept_task);
  ~RunningEndpoint() override;
  RunningEndpoint(const RunningEndpoint&) = delete;
  RunningEndpoint& operator=(const RunningEndpoint&) = delete;

  asio::awaitable<void> close() override;
  std::vector<RelayStatus> relay_status() const override;
  std::vector<asio::ip::address> local_addresses() const override;
  asio::awaitable<void> network_change() override;

  // The endpoint (null once closed), for tools and tests.
  const std::shared_ptr<p2p::Endpoint>& endpoint() const { return endpoint_; }
  const AcceptTask& accept_task() const { return accept_task_; }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  AcceptTask accept_task_;
};

// The status of each relay connection: connected; down with the transport's last failure; or
// neither (connecting, or down without a recorded failure).
std::vector<RelayStatus> relay_status_from(std::span<const p2p::RelayConnectionStatus> relays);

// `addresses` sorted (IPv4 before IPv6, then by the address bytes) with repeats removed. Scope
// ids are dropped.
std::vector<asio::ip::address> sorted_addresses(std::vector<asio::ip::address> addresses);

// Reads a relay URL as an absolute URL. Error: "bad relay url <text>", caused by the parser's
// error.
Result<p2p::RelayUrl> parse_relay_url(std::string_view text);

// Builds the pass verifier, binds the transport endpoint ("wendrel/1", the relays, a layered
// resolver: the system, then the public name servers, answers kept 60 s), and starts the
// accept loop on it. Errors: a relay URL's (before anything is bound); "bind agent endpoint"
// caused by the transport's error.
asio::awaitable<Result<std::unique_ptr<AgentHandle>>> start_agent(AgentConfig config);

// Takes every attempt from `endpoint` and serves it in a task of its own, until the endpoint
// is closed or the loop is aborted. Runs on the endpoint's strand.
asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                                  std::shared_ptr<PassVerifier> verifier,
                                  std::shared_ptr<const EndpointContext> context);

// Starts `accept_loop` on the endpoint's strand.
AcceptTask spawn_accept_loop(std::shared_ptr<p2p::Endpoint> endpoint,
                             std::shared_ptr<PassVerifier> verifier,
                             std::shared_ptr<const EndpointContext> context);

// Completes one attempt and starts a stream task for every stream the peer opens, until the
// connection can carry no more. Runs on the endpoint's strand.
asio::awaitable<void> serve_connection(p2p::Incoming incoming,
                                       std::shared_ptr<PassVerifier> verifier,
                                       std::shared_ptr<const EndpointContext> context);

// Serves one stream from its open frame to its end (see the file comment). Refusals are
// answered with their reason and end the task with an error; nothing after the accepting answer
// does. Runs on the endpoint's strand.
asio::awaitable<Result<void>> serve_stream(std::string peer_id, p2p::SendStream send,
                                           p2p::RecvStream recv, p2p::Connection connection,
                                           std::shared_ptr<PassVerifier> verifier,
                                           std::shared_ptr<const EndpointContext> context);

// `serve_stream` as a task: its error, if any, is logged at debug level, target
// "wendrel::agent", as "tunnel ended: " and the error with its causes.
asio::awaitable<void> run_stream_task(std::string peer_id, p2p::SendStream send,
                                      p2p::RecvStream recv, p2p::Connection connection,
                                      std::shared_ptr<PassVerifier> verifier,
                                      std::shared_ptr<const EndpointContext> context);

// The policy over every resolved address of a target, in order. Mode "self": IPv4 127.0.0.0/8
// or exactly ::1 ("this agent reaches only its own machine"); mode "gateway": not a forbidden
// address and admitted by an allow-list entry ("target is not on the allow-list").
Result<void> check_target_policy(const EndpointContext& context,
                                 std::span<const asio::ip::address> addresses, std::uint16_t port,
                                 std::string_view proto);

// The address of a target host: an IPv4 or IPv6 address in standard text form (no brackets, no
// zone) as it is, else nothing (the host is a name to look up).
std::optional<asio::ip::address> literal_address(std::string_view host);

// "1.2.3.4:22", "[::1]:22".
std::string socket_address_text(const asio::ip::address& address, std::uint16_t port);

// The transport's path of a connection as the tunnel registry reads it.
SelectedPath to_selected_path(const p2p::PathInfo& path);

// A connection handle for the tunnel registry: reads the connection's selected path.
ConnectionHandle path_source(p2p::Connection connection);

}  // namespace wendrel
