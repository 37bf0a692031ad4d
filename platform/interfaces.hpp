// The host's network interfaces.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace wendrel::platform {

// The IPv4 and IPv6 addresses of the interfaces that are up, loopback included, each once, in
// the order the system lists them. Unspecified and multicast addresses are left out; an IPv6
// link-local address carries its interface's scope id.
Result<std::vector<asio::ip::address>> interface_addresses();

// One IPv4 address of an interface with its mask.
struct Ipv4InterfaceAddress {
  std::string interface_name;  // the interface's name as the system gives it
  std::uint32_t address = 0;   // host byte order
  std::uint32_t netmask = 0;   // host byte order; 0 when the system gives none
};

// The IPv4 addresses of the interfaces that are up, in the order the system lists them.
Result<std::vector<Ipv4InterfaceAddress>> ipv4_interface_addresses();

}  // namespace wendrel::platform
