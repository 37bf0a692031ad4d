/*
 * Converts between Asio UDP endpoints and the raw sockaddr storage that QUIC paths carry. It also
 * picks the address form a socket of a given family can send to, and builds and recognizes the
 * synthetic IPv6 addresses that stand for relay paths. A relay address has 0x01 in byte 0, zeros
 * in bytes 1 to 7 and a big-endian index in bytes 8 to 15. relay_index reverses exactly that
 * layout, and it treats index 0 as the local side rather than a path.
 */
#include "p2p/address.hpp"

#include <cstring>

namespace wendrel::p2p::detail {
namespace {

// Every relay address, local or remote, carries this port; relay_index does not look at it.
constexpr std::uint16_t kRelayPort = 1;

Address relay_address_with(std::uint64_t index) {
  Address out;
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(kRelayPort);
  six.sin6_addr.s6_addr[0] = 0x01;  // 100::/64
  for (int i = 0; i < 8; ++i) {
    // Byte 15 gets the lowest byte of index and byte 8 the highest: index 0x0102 gives byte 14 =
    // 0x01 and byte 15 = 0x02.
    six.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  std::memcpy(&out.storage, &six, sizeof six);
  out.length = sizeof six;
  return out;
}

}  // namespace

Address to_address(const asio::ip::udp::endpoint& endpoint) {
  Address out;
  // Copies exactly endpoint.size() bytes, the size of the endpoint's own family, so length always
  // matches the family stored.
  std::memcpy(&out.storage, endpoint.data(), endpoint.size());
  out.length = static_cast<socklen_t>(endpoint.size());
  return out;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* address, socklen_t length) {
  asio::ip::udp::endpoint out;
  const auto size = static_cast<std::size_t>(length);
  // An address shorter than its family's struct, or of any other family, leaves out
  // default-constructed.
  if (address->sa_family == AF_INET && size >= sizeof(sockaddr_in)) {
    std::memcpy(out.data(), address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    std::memcpy(out.data(), address, sizeof(sockaddr_in6));
    if (out.address().is_v6() && out.address().to_v6().is_v4_mapped()) {
      out = asio::ip::udp::endpoint(
          asio::ip::make_address_v4(asio::ip::v4_mapped, out.address().to_v6()), out.port());
    }
  }
  return out;
}

std::optional<asio::ip::udp::endpoint> for_socket(const asio::ip::udp::endpoint& target,
                                                  bool socket_is_v6) {
  asio::ip::address address = target.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (socket_is_v6) {
    if (address.is_v4()) {
      address = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
    }
    return asio::ip::udp::endpoint(address, target.port());
  }
  // A real IPv6 target cannot be reached from an IPv4 socket. IPv4-mapped ones were turned into
  // IPv4 above and pass.
  if (address.is_v6()) return std::nullopt;
  return asio::ip::udp::endpoint(address, target.port());
}

Address relay_address(std::uint64_t index) {
  return relay_address_with(index);
}

Address relay_local_address() {
  return relay_address_with(0);
}

std::optional<std::uint64_t> relay_index(const sockaddr* address) {
  if (address->sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 six;
  std::memcpy(&six, address, sizeof six);
  const std::uint8_t* b = six.sin6_addr.s6_addr;
  if (b[0] != 0x01) return std::nullopt;
  for (int i = 1; i < 8; ++i) {
    if (b[i] != 0) return std::nullopt;
  }
  std::uint64_t index = 0;
  for (int i = 8; i < 16; ++i)
    index = (index << 8) | b[i];
  // Index 0 is relay_local_address, so it is never reported as a path's index.
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace wendrel::p2p::detail
