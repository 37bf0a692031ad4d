// The tunnel registry of one binding: the tunnels open now and the ended ones the portal has
// not yet taken, with their byte counters, and the session records a heartbeat carries.
//
// Stream tasks register a tunnel and hold its `TunnelGuard` while they copy bytes; releasing the
// guard ends the tunnel. The supervisor reads the open tunnels for the status file and the
// session list for each heartbeat, and settles the reported ended tunnels after the answer.
// The registry writes no file and logs nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/path.hpp"
#include "support/json.hpp"

namespace wendrel {

// At most this many ended tunnels are kept; a newer one pushes the oldest out.
inline constexpr std::size_t kMaxEndedTunnels = 512;
// A heartbeat's session text holds at most this many entries...
inline constexpr std::size_t kMaxSessionEntries = 64;
// ...and at most this many bytes.
inline constexpr std::size_t kMaxSessionTextBytes = 32768;
// An ended tunnel whose report was rejected this many times is given up.
inline constexpr std::uint32_t kMaxSessionRejections = 10;

using TunnelCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One tunnel. Every field but the counters is guarded by the registry's lock.
struct TunnelRecord {
  std::string id;    // 16 lower-case hexadecimal digits
  std::string node;  // the connecting peer's endpoint id
  std::string sub;
  std::optional<std::string> who;
  std::string target;  // host ":" port, no brackets around an IPv6 literal
  std::string proto;
  std::uint64_t since = 0;
  std::optional<std::uint64_t> ended;
  // The path captured when the tunnel ended; none while open, or when no path was selected.
  std::optional<SelectedPath> path;
  ConnectionHandle connection;  // while open only
  TunnelCounter tx;             // bytes towards the client
  TunnelCounter rx;             // bytes from the client
  std::uint32_t rejections = 0;
};

// One tunnel as a heartbeat reports it.
struct TunnelSession {
  std::string id;
  std::string node;
  std::string sub;
  std::string tgt;  // target "/" proto
  std::uint64_t since = 0;
  std::optional<std::uint64_t> ended;
  std::string path;  // "direct", "relay" or "unknown"
  std::optional<std::string> relay;
  std::optional<std::string> remote;
  std::optional<std::uint64_t> rtt_ms;
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
};

// The session record of `record`. An open record with a connection shows the connection's
// current path; otherwise the path captured at its end. A relay path names the first entry of
// `relay_urls` that matches its URL, as written there.
TunnelSession tunnel_session(const TunnelRecord& record, std::span<const std::string> relay_urls);

// The session as a JSON object, members in the heartbeat's order.
OrderedJson session_to_json(const TunnelSession& session);

// An open tunnel, for the binding's status.
struct OpenTunnel {
  std::string sub;
  std::optional<std::string> who;
  std::string target;
  std::uint64_t since = 0;
};

struct SessionList {
  // A compact JSON array of at most 64 sessions and at most 32768 bytes.
  std::string text;
  // The keys of the ended tunnels in `text`.
  std::vector<std::uint64_t> reported_keys;
};

namespace detail {
struct TunnelRegistryState;
}

// Held by a stream task while it copies bytes. Releasing it (explicitly or by destruction) ends
// the tunnel once; a default-made or moved-from guard does nothing.
class TunnelGuard {
 public:
  TunnelGuard() = default;
  TunnelGuard(TunnelGuard&& other) noexcept;
  TunnelGuard& operator=(TunnelGuard&& other) noexcept;
  TunnelGuard(const TunnelGuard&) = delete;
  TunnelGuard& operator=(const TunnelGuard&) = delete;
  ~TunnelGuard();

  // Bytes written to the peer's stream (towards the client).
  void add_tx(std::uint64_t bytes) const;
  // Bytes read from the peer's stream (from the client).
  void add_rx(std::uint64_t bytes) const;

  void release();

  bool active() const { return registry_ != nullptr; }
  std::uint64_t key() const { return key_; }

 private:
  friend class TunnelRegistry;
  TunnelGuard(std::shared_ptr<detail::TunnelRegistryState> registry, std::uint64_t key,
              TunnelCounter tx, TunnelCounter rx);

  std::shared_ptr<detail::TunnelRegistryState> registry_;
  std::uint64_t key_ = 0;
  TunnelCounter tx_;
  TunnelCounter rx_;
};

// A shared handle: copies refer to one registry, which lives as long as its last holder (guards
// included). Every operation may be called from any thread.
class TunnelRegistry {
 public:
  using Clock = std::function<std::uint64_t()>;

  // An empty registry on the system clock (Unix seconds).
  TunnelRegistry();
  // An empty registry whose times come from `clock`, which may be called from any thread.
  explicit TunnelRegistry(Clock clock);

  // Records an open tunnel to `host`:`port`/`proto`. `connection` (may be empty) is kept until
  // the tunnel ends, to read its path.
  TunnelGuard register_tunnel(std::string node, std::string sub, std::optional<std::string> who,
                              std::string_view host, std::uint16_t port, std::string proto,
                              ConnectionHandle connection) const;

  // The heartbeat's session text: the ended tunnels (oldest end first) then the open ones (in
  // registration order), the last 64 of them, leaving out entries from the front until the text
  // is at most 32768 bytes.
  SessionList session_list(std::span<const std::string> relay_urls) const;

  // After an accepted heartbeat: drops the reported ended tunnels.
  void forget_reported(std::span<const std::uint64_t> keys) const;

  // After a heartbeat whose sessions were rejected: counts a rejection against each reported
  // ended tunnel and drops those rejected 10 times. Returns how many were dropped.
  std::size_t reject_reported(std::span<const std::uint64_t> keys) const;

  // The open tunnels in registration order.
  std::vector<OpenTunnel> open_tunnels() const;

 private:
  std::shared_ptr<detail::TunnelRegistryState> state_;
};

}  // namespace wendrel
