/*
 * Holds the three checks the direct-path search runs: an address filter, per-destination spacing
 * of probes, and replay memory for signed path messages kept per sender. The budget works on
 * steady-clock times, while the replay guard compares sender clock readings in microseconds with
 * ours from unix_micros. Both stores grow with traffic and shrink only through their prune calls,
 * which drop only entries whose answers can no longer change.
 */
#include "p2p/path_guard.hpp"

#include <algorithm>
#include <limits>

namespace wendrel::p2p::detail {

bool probeable(const asio::ip::udp::endpoint& endpoint, bool allow_loopback) {
  if (endpoint.port() == 0) return false;
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_loopback()) return allow_loopback;
  if (address.is_v4()) return address.to_v4() != asio::ip::address_v4::broadcast();
  const asio::ip::address_v6 six = address.to_v6();
  if (six.is_link_local()) return false;
  // 100::/64: discard-only, and inside this endpoint the addresses of its relay paths.
  const auto bytes = six.to_bytes();
  // True when the first byte is 1 and bytes 1 to 7 are zero, that is, the top 64 bits read
  // 0100:0000:0000:0000.
  const bool discard = bytes[0] == 0x01 && std::all_of(bytes.begin() + 1, bytes.begin() + 8,
                                                       [](std::uint8_t b) { return b == 0; });
  return !discard;
}

bool ProbeBudget::take(const asio::ip::udp::endpoint& to, Clock::time_point now) {
  auto [at, added] = last_.try_emplace(to, now);
  if (added) return true;
  // With a 1 s spacing, probes at 0 s and 1.0 s pass, while one at 0.4 s is refused and leaves the
  // stored time at 0 s.
  if (now - at->second < spacing_) return false;
  at->second = now;
  return true;
}

void ProbeBudget::prune(Clock::time_point now) {
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= spacing_; });
}

std::uint64_t ReplayGuard::stale_after(std::uint64_t sent) const {
  const auto window = static_cast<std::uint64_t>(bounds_.window.count());
  return sent > std::numeric_limits<std::uint64_t>::max() - window
             ? std::numeric_limits<std::uint64_t>::max()
             : sent + window;
}

bool ReplayGuard::fresh(std::uint64_t sent, std::uint64_t now) const {
  const auto window = static_cast<std::uint64_t>(bounds_.window.count());
  // The window holds on both sides of now, so a sender clock up to the window ahead of ours is
  // fresh too; subtracting the smaller value from the larger keeps the unsigned arithmetic from
  // wrapping.
  return sent >= now ? sent - now <= window : now - sent <= window;
}

bool ReplayGuard::take_candidates(const EndpointId& sender, std::uint64_t sequence,
                                  std::uint64_t now) {
  if (!fresh(sequence, now)) return false;
  Sender& known = senders_[sender];
  if (sequence <= known.last_sequence) return false;
  known.last_sequence = sequence;
  return true;
}

bool ReplayGuard::take_probe(const EndpointId& sender, const ProbeNonce& nonce, std::uint64_t sent,
                             std::uint64_t now) {
  if (!fresh(sent, now)) return false;
  auto found = senders_.find(sender);
  if (found != senders_.end() && found->second.probes.contains(nonce)) return false;
  if (probes_ >= bounds_.probes) return false;
  Sender& known = senders_[sender];
  if (known.probes.size() >= bounds_.probes_per_sender) return false;
  known.probes.emplace(nonce, sent);
  ++probes_;
  return true;
}

void ReplayGuard::prune(std::uint64_t now) {
  for (auto at = senders_.begin(); at != senders_.end();) {
    Sender& known = at->second;
    probes_ -= std::erase_if(known.probes,
                             [&](const auto& probe) { return now > stale_after(probe.second); });
    // Once last_sequence is stale, every sequence not above it is stale as well and fails fresh(),
    // so dropping the sender lets no old candidates message through.
    if (known.probes.empty() && now > stale_after(known.last_sequence)) {
      at = senders_.erase(at);
    } else {
      ++at;
    }
  }
}

std::uint64_t unix_micros() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 reads as 0 instead of wrapping to a huge value.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(now.count(), 0));
}

}  // namespace wendrel::p2p::detail
