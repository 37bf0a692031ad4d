/*
 * Maps each (relay URL, peer) pair to a stable index under one mutex: index_for makes the index on
 * first sight from a counter starting at 1 and fills both maps, while find and contains read by
 * index.
 */
#include "p2p/relay_paths.hpp"

namespace wendrel::p2p::detail {

std::uint64_t RelayPaths::index_for(std::string_view relay_url, const EndpointId& peer) {
  std::lock_guard<std::mutex> hold(lock_);
  auto key = std::make_pair(std::string(relay_url), peer);
  if (auto it = by_pair_.find(key); it != by_pair_.end()) return it->second;
  // A full table gives 0, which no entry ever holds because next_ starts at 1.
  if (by_index_.size() >= kMaxEntries) return 0;
  std::uint64_t index = next_++;
  by_index_.emplace(index, RelayPath{index, key.first, peer});
  by_pair_.emplace(std::move(key), index);
  return index;
}

std::optional<RelayPath> RelayPaths::find(std::uint64_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = by_index_.find(index);
  if (it == by_index_.end()) return std::nullopt;
  return it->second;
}

bool RelayPaths::contains(std::uint64_t index) const {
  std::lock_guard<std::mutex> hold(lock_);
  return by_index_.count(index) != 0;
}

}  // namespace wendrel::p2p::detail
