// Socket addresses in the form QUIC paths hold them, and the synthetic addresses of relay paths.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>

#include "p2p/socket_types.hpp"

namespace wendrel::p2p::detail {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Address to_address(const asio::ip::udp::endpoint& endpoint);
// A raw socket address as Asio's endpoint; IPv4-mapped IPv6 addresses come back as IPv4.
asio::ip::udp::endpoint to_endpoint(const sockaddr* address, socklen_t length);
// The form a socket of the given family sends to: IPv4 targets become IPv4-mapped on an IPv6
// socket; nothing when the socket cannot reach the target.
std::optional<asio::ip::udp::endpoint> for_socket(const asio::ip::udp::endpoint& target,
                                                  bool socket_is_v6);

// Relay paths carry QUIC packets through a relay; QUIC still needs a socket address for them,
// so each (relay, peer) pair gets one in the discard-only prefix 100::/64 whose low 64 bits are
// the pair's index.
Address relay_address(std::uint64_t index);
// The local side of every relay path.
Address relay_local_address();
// The index of a relay path's address; nothing for any other address.
std::optional<std::uint64_t> relay_index(const sockaddr* address);

}  // namespace wendrel::p2p::detail
