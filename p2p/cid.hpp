// Connection ids as table keys, and the clock QUIC runs on.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include <ngtcp2/ngtcp2.h>

namespace wendrel::p2p::detail {

// Every connection id this transport issues has this length, so a short-header packet's
// destination id can be read without knowing the connection.
inline constexpr std::size_t kCidLength = 16;

struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t size = 0;

  static CidKey of(const std::uint8_t* data, std::size_t length) {
    CidKey key;
    key.size = static_cast<std::uint8_t>(std::min<std::size_t>(length, NGTCP2_MAX_CIDLEN));
    std::copy_n(data, key.size, key.bytes.begin());
    return key;
  }
  static CidKey of(const ngtcp2_cid& cid) { return of(cid.data, cid.datalen); }

  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.size == b.size &&
           std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
  }
};

struct CidHash {
  std::size_t operator()(const CidKey& key) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.size));
  }
};

// QUIC time: steady-clock nanoseconds.
inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

inline ngtcp2_duration to_duration(std::chrono::nanoseconds d) {
  return static_cast<ngtcp2_duration>(d.count());
}

}  // namespace wendrel::p2p::detail
