// The table behind the synthetic addresses of relay paths: one index per (relay URL, peer id).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "p2p/types.hpp"

namespace wendrel::p2p {

// One relay path: packets to `peer` through the relay at `relay_url`.
struct RelayPath {
  std::uint64_t index = 0;
  std::string relay_url;
  EndpointId peer{};
};

namespace detail {

// Safe to use from any thread. Entries are never removed while the endpoint lives, so an index
// stays valid for connections that may move back to it.
class RelayPaths {
 public:
  // Bounds the table against a relay that delivers from ever new ids.
  static constexpr std::size_t kMaxEntries = 65536;

  // The index of the pair, made on first use; 0 when the table is full.
  std::uint64_t index_for(std::string_view relay_url, const EndpointId& peer);
  std::optional<RelayPath> find(std::uint64_t index) const;
  bool contains(std::uint64_t index) const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, EndpointId>, std::uint64_t, std::less<>> by_pair_;
  std::unordered_map<std::uint64_t, RelayPath> by_index_;
  std::uint64_t next_ = 1;
};

}  // namespace detail
}  // namespace wendrel::p2p
