// STUN (RFC 8489) binding requests and responses, the subset an endpoint needs to learn the
// address its NAT shows the world and a server needs to tell it: no authentication, no
// FINGERPRINT, no other methods. Messages share the endpoint's UDP socket with QUIC, from which
// they differ in their first two bits (always 0 in STUN, the fixed bit is 1 in QUIC) and in the
// magic cookie.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace wendrel::p2p::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

using TransactionId = std::array<std::uint8_t, 12>;

// A header that is STUN's: first two bits 0, the magic cookie, a length that is a multiple of 4
// and matches the datagram.
bool is_stun(std::span<const std::uint8_t> datagram);

struct Message {
  std::uint16_t type = 0;
  TransactionId transaction{};
  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS when only that one came.
  std::optional<asio::ip::udp::endpoint> mapped;
  // A comprehension-required attribute (type below 0x8000) this code does not know was present.
  bool unknown_required = false;
};

// Parses a whole message: the header and every attribute (lengths within the message, padding
// to 4 bytes). An address attribute of an unknown family or the wrong size is an error.
Result<Message> parse(std::span<const std::uint8_t> datagram);

TransactionId new_transaction();
std::vector<std::uint8_t> binding_request(const TransactionId& transaction);
// A success response telling the requester the address its request came from.
std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const asio::ip::udp::endpoint& observed);

// The answer a STUN server gives `datagram` from `from`: a success response for a well-formed
// binding request, nothing for anything else (responses, other methods, malformed messages, a
// request with a comprehension-required attribute we do not know).
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                const asio::ip::udp::endpoint& from);

}  // namespace wendrel::p2p::stun
