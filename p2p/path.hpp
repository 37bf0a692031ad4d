// The path a connection sends on, as callers read it.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <string>

namespace wendrel::p2p {

struct PathInfo {
  enum class Kind { Direct, Relay, Other };

  Kind kind = Kind::Other;
  // The peer's socket address; meaningful for Direct only.
  asio::ip::udp::endpoint remote;
  // The relay's URL; meaningful for Relay only.
  std::string relay_url;
  // The smoothed round-trip estimate on this path.
  std::chrono::nanoseconds rtt{0};
};

}  // namespace wendrel::p2p
