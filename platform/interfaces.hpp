// The host's network interfaces.
#pragma once

#include <asio/ip/address.hpp>
#include <vector>

#include "support/result.hpp"

namespace wendrel::platform {

// The IPv4 and IPv6 addresses of the interfaces that are up, loopback included, each once, in
// the order the system lists them. Unspecified and multicast addresses are left out; an IPv6
// link-local address carries its interface's scope id.
Result<std::vector<asio::ip::address>> interface_addresses();

}  // namespace wendrel::platform
