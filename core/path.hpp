// The path of a peer connection, as the tunnel core reads it.
//
// The transport implements `PathSource` for its connections; the tunnel registry keeps a copy of
// a connection's handle while a tunnel is open and asks it for the path it currently uses.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wendrel {

// The path a connection currently sends on.
struct SelectedPath {
  enum class Kind { Direct, Relay, Other };

  Kind kind = Kind::Other;
  // The peer's socket address; meaningful for Direct only.
  asio::ip::address address;
  std::uint16_t port = 0;
  // The relay server's URL; meaningful for Relay only.
  std::string relay_url;
  // The transport's round trip measured on this path; none before its first sample.
  std::optional<std::chrono::nanoseconds> rtt;
};

class PathSource {
 public:
  virtual ~PathSource() = default;

  // The connection's currently selected path, or nothing when none is selected. Must not block
  // and may be called from any thread at any time.
  virtual std::optional<SelectedPath> selected_path() const = 0;
};

// A copy of a connection's handle, kept only to read its path.
using ConnectionHandle = std::shared_ptr<const PathSource>;

}  // namespace wendrel
