// The relay reachability probe: when a binding has had no home relay for a while, each of its
// relay URLs is looked up and connected to by plain TCP from this machine, and the outcome is
// logged for whoever reads the log. Nothing else depends on it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

namespace wendrel {

// The host and port a relay URL is probed at, split from the text without a URL parser: the
// scheme before "://" (port 80 for "http" in any case, else 443), the authority up to the first
// "/", a port after its last ":" when the part before holds no other ":" and the rest reads as
// a 16-bit decimal number (one leading "+" allowed).
struct ProbeAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProbeAddress&, const ProbeAddress&) = default;
};
ProbeAddress probe_address(std::string_view url);

// Resolves the relay's host and connects by TCP to the first address (at most 5 s); one text
// describing the outcome. Blocks; never fails.
std::string probe_target(std::string_view url);

// Runs `probe_target` on the blocking pool and logs "relay reachability from this machine: {}"
// at info (target `wendrel_agent::supervisor`, field `binding`).
asio::awaitable<void> probe_relay(std::string url, std::string binding);

}  // namespace wendrel
