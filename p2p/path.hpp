// The path a connection sends on, as callers read it.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace wendrel::p2p {

struct PathInfo {
  enum class Kind { Direct, Relay, Other };

  Kind kind = Kind::Other;
  // The peer's socket address; meaningful for Direct only.
  asio::ip::udp::endpoint remote;
  // The relay's URL; meaningful for Relay only.
  std::string relay_url;
  // The smoothed round trip measured on this path; none until its first sample (QUIC starts a
  // new path from a guess, which is not shown).
  std::optional<std::chrono::nanoseconds> rtt;
};

}  // namespace wendrel::p2p
