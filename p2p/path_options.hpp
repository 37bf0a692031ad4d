// Settings of the direct-path search an endpoint runs for its connections.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wendrel::p2p {

struct PathOptions {
  // Off: connections stay on the path they were made on.
  bool enabled = true;
  // STUN servers asked for the endpoint's public address. Each relay is asked too, at its port
  // over UDP (the relay program serves STUN there): at the address its URL names, or for a host
  // name the IPv4 address its relay connection went to.
  std::vector<asio::ip::udp::endpoint> stun_servers;
  // How often every candidate path of a peer (the relay path among them) is probed.
  std::chrono::milliseconds probe_interval{1000};
  // A path without a probe answered for this long is not used (a direct path in use is left
  // for the relay).
  std::chrono::milliseconds path_timeout{2500};
  // Own candidates are sent again this often, and at once when they change.
  std::chrono::milliseconds candidates_interval{10000};
  // Whether a peer's loopback addresses are probed: only for endpoints that meet on one machine
  // (tests). Otherwise no peer can have one, and probing them would reach this machine's own
  // services on a peer's word.
  bool allow_loopback = false;
  // The public address is asked for again this often.
  std::chrono::milliseconds stun_interval{30000};
  // Whether the endpoint asks the router in front of it (UPnP IGD, then NAT-PMP) to map its UDP
  // port; the mapped address is then its first candidate. Nothing: the build's setting
  // (WENDREL_PORT_MAPPING).
  std::optional<bool> port_mapping;
  // The lease asked for; the mapping is renewed at half of what the router granted.
  std::chrono::seconds port_mapping_lease{3600};
};

// What the endpoint found out about its network for the network report.
struct NatReport {
  enum class Mapping { Unknown, EndpointIndependent, EndpointDependent };
  // The addresses STUN servers saw us at, one per server that answered.
  std::vector<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> reflexive;
  Mapping mapping = Mapping::Unknown;
  // The address the router maps to us, when it made one.
  std::optional<asio::ip::udp::endpoint> port_mapping;
  // How port mapping went: "off", "searching", "none found", or the method and the address.
  std::string port_mapping_state = "off";
};

}  // namespace wendrel::p2p
