// The round trip a connection shows for its path.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <ngtcp2/ngtcp2.h>

namespace wendrel::p2p::detail {

// The smoothed round trip ngtcp2 measured on the current path, or nothing before the path's
// first sample. ngtcp2 starts each new path (after a migration too) from the configured guess,
// and marks that no sample was taken yet by the time of the first one.
inline std::optional<std::chrono::nanoseconds> measured_rtt(const ngtcp2_conn_stat& stat) {
  if (stat.first_rtt_sample_ts == UINT64_MAX) return std::nullopt;
  return std::chrono::nanoseconds(stat.smoothed_rtt);
}

}  // namespace wendrel::p2p::detail
