// What keeps the direct-path search from being anyone else's tool: which addresses may be
// probed at all, how often one destination hears a probe, and the memory that makes each signed
// path message count once.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

#include "p2p/path_message.hpp"
#include "p2p/types.hpp"

namespace wendrel::p2p::detail {

// Whether a peer's address may be probed (or a probe from it answered): never one no peer can
// have (unspecified, broadcast, multicast, IPv6 link-local without its zone, port 0, the prefix
// 100::/64 this endpoint uses inside for relay paths), and loopback only with `allow_loopback`
// (endpoints that meet on one machine).
bool probeable(const asio::ip::udp::endpoint& address, bool allow_loopback);

// Lets one probe go to a destination at most once per `spacing`, whichever peer named it: two
// peers announcing the same address do not double what it receives.
class ProbeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProbeBudget(Clock::duration spacing) : spacing_(spacing) {}
  // True, and counted, when a probe to `to` may go now.
  bool take(const asio::ip::udp::endpoint& to, Clock::time_point now);
  // Forgets the destinations that may be probed again anyway.
  void prune(Clock::time_point now);

 private:
  Clock::duration spacing_;
  std::map<asio::ip::udp::endpoint, Clock::time_point> last_;
};

// The freshness of signed path messages. Each carries its sender's clock (microseconds since
// 1970): one more than `window` away from ours is stale, and within the window each counts once
// (a probe by its nonce, candidates by a sequence above the last one taken). What is remembered
// lives until the message it refuses is stale as well, so forgetting never lets a copy through.
// A sender's probes and all probes remembered are bounded; beyond the bound probes are refused.
class ReplayGuard {
 public:
  struct Bounds {
    std::chrono::microseconds window{std::chrono::seconds(60)};
    std::size_t probes_per_sender = 4096;
    std::size_t probes = 65536;
  };

  ReplayGuard() : ReplayGuard(Bounds{}) {}
  explicit ReplayGuard(Bounds bounds) : bounds_(bounds) {}

  // Whether a message sent at `sent` (sender's clock) is within the window of `now` (ours).
  bool fresh(std::uint64_t sent, std::uint64_t now) const;
  // Candidates of `sender`: true, and remembered, when fresh and above the last ones taken.
  bool take_candidates(const EndpointId& sender, std::uint64_t sequence, std::uint64_t now);
  // A probe: true, and remembered, the first time a fresh one is seen.
  bool take_probe(const EndpointId& sender, const ProbeNonce& nonce, std::uint64_t sent,
                  std::uint64_t now);
  // Forgets what has gone stale.
  void prune(std::uint64_t now);
  // Senders with something remembered.
  std::size_t senders() const { return senders_.size(); }

 private:
  struct Sender {
    std::uint64_t last_sequence = 0;
    std::map<ProbeNonce, std::uint64_t> probes;  // nonce -> the time it carried
  };
  // The sender's clock reading after which `sent` is stale for us.
  std::uint64_t stale_after(std::uint64_t sent) const;

  Bounds bounds_;
  std::map<EndpointId, Sender> senders_;
  std::size_t probes_ = 0;
};

// Our clock as path messages carry it: microseconds since 1970.
std::uint64_t unix_micros();

}  // namespace wendrel::p2p::detail
