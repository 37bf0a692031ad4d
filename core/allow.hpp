// Allow-list entries of a gateway binding, and the address blocks no entry may open.
//
// An entry is the text "CIDR:port[-port]/proto", e.g. "10.0.0.0/8:22/tcp",
// "192.168.1.0/24:1-65535/*" or "fd00::1:22/tcp" (a bare address is a single-address network).
// Every place that reads an allow-list goes through parse_allow_list, so an entry accepted in one
// place is accepted in all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "support/result.hpp"

namespace wendrel {

enum class IpFamily { V4, V6 };

// An IPv4 or IPv6 network: an address and a prefix length. The address held is the network
// address: the bits after the prefix are cleared, so 10.1.2.3/8 and 10.0.0.0/8 are equal.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv6 here, never IPv4.
class IpNetwork {
 public:
  // Nothing when the prefix length is above 32 (IPv4) or 128 (IPv6). The scope id of an IPv6
  // address is not kept.
  static std::optional<IpNetwork> make(const asio::ip::address& address, unsigned prefix_length);

  IpFamily family() const { return address_.is_v4() ? IpFamily::V4 : IpFamily::V6; }
  // The network address (host bits cleared).
  const asio::ip::address& address() const { return address_; }
  std::uint8_t prefix_length() const { return prefix_length_; }
  // The network address with every bit after the prefix set.
  asio::ip::address last_address() const;

  // Same family, and network address <= address <= last address.
  bool contains(const asio::ip::address& address) const;
  // Same family, and every address of `other` is in this network.
  bool contains(const IpNetwork& other) const;

  // "10.0.0.0/8", "fd00::/8", "::ffff:10.1.0.0/112".
  std::string to_string() const;

  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;

 private:
  IpNetwork(asio::ip::address address, std::uint8_t prefix_length)
      : address_(address), prefix_length_(prefix_length) {}

  asio::ip::address address_;
  std::uint8_t prefix_length_;
};

// One parsed entry. After parsing: net's prefix length is not 0, 1 <= port_lo <= port_hi, and
// proto is not empty ("*" for any protocol, else a name compared byte for byte).
struct AllowEntry {
  IpNetwork net;
  std::uint16_t port_lo;
  std::uint16_t port_hi;
  std::string proto;

  friend bool operator==(const AllowEntry&, const AllowEntry&) = default;
};

// Why an allow-list was refused.
struct AllowListError {
  enum class Kind {
    Bad,        // the entry did not read; text is the entry as received
    Forbidden,  // the entry opens forbidden addresses; text is the entry, ": ", the reason
  };
  Kind kind;
  std::string text;

  // "bad allow-list entry: <text>" or "forbidden allow-list entry: <text>".
  std::string display() const;

  friend bool operator==(const AllowListError&, const AllowListError&) = default;
};

// Reads every entry in order; the first entry that is bad or forbidden refuses the whole list
// (later entries are not looked at). No entries give an empty list; duplicates are kept.
// Nothing is trimmed. Pure: safe from any thread.
Result<std::vector<AllowEntry>, AllowListError> parse_allow_list(
    std::span<const std::string> entries);

// The entry admits a target when its network contains `address` (same family), `port` is in
// port_lo..port_hi, and its proto is "*" or equals `proto` exactly (case counts).
bool admits(const AllowEntry& entry, const asio::ip::address& address, std::uint16_t port,
            std::string_view proto);

// True for the IPv4 addresses 0.0.0.0 and 255.255.255.255 and those in 127.0.0.0/8,
// 169.254.0.0/16 and 224.0.0.0/4; for the IPv6 addresses :: and ::1 and those in fe80::/10 and
// ff00::/8. An IPv4-mapped IPv6 address is taken as it is, not converted: ::ffff:127.0.0.1 is
// not forbidden by this test.
bool is_forbidden_address(const asio::ip::address& address);

}  // namespace wendrel
