// Settings of the direct-path search an endpoint runs for its connections.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <vector>

namespace wendrel::p2p {

struct PathOptions {
  // Off: connections stay on the path they were made on.
  bool enabled = true;
  // STUN servers asked for the endpoint's public address. Each relay whose URL names an IP
  // address is asked too, at its port over UDP (the relay program serves STUN there).
  std::vector<asio::ip::udp::endpoint> stun_servers;
  // How often every candidate path of a peer (the relay path among them) is probed.
  std::chrono::milliseconds probe_interval{1000};
  // A path without a probe answered for this long is not used (a direct path in use is left
  // for the relay).
  std::chrono::milliseconds path_timeout{2500};
  // Own candidates are sent again this often, and at once when they change.
  std::chrono::milliseconds candidates_interval{10000};
  // The public address is asked for again this often.
  std::chrono::milliseconds stun_interval{30000};
};

// What the endpoint found out about its network for the network report.
struct NatReport {
  enum class Mapping { Unknown, EndpointIndependent, EndpointDependent };
  // The addresses STUN servers saw us at, one per server that answered.
  std::vector<std::pair<asio::ip::udp::endpoint, asio::ip::udp::endpoint>> reflexive;
  Mapping mapping = Mapping::Unknown;
};

}  // namespace wendrel::p2p
