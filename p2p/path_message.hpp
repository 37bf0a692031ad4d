// The messages endpoints use to find a direct path: their candidate addresses (sent through the
// relay they share), and probes with their replies (sent on each path being tried). Each one is
// signed by its sender's endpoint key and names its recipient, so neither a relay nor anyone
// else can make a peer try or use an address its owner did not give.
//
// On the wire each message starts with a zero byte (QUIC packets never do: their fixed bit is
// 1), then "wp", the message type, sender id, recipient id, the body and an Ed25519 signature
// over "wendrel-path/1|" and every byte before the signature.
#pragma once

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "p2p/types.hpp"
#include "support/result.hpp"

namespace wendrel::p2p {

using ProbeNonce = std::array<std::uint8_t, 12>;

// Candidate addresses a message carries at most.
inline constexpr std::size_t kMaxCandidates = 16;

// The sender's addresses. `sequence` is the sender's clock when it sent them (microseconds since
// 1970, above every earlier message of the sender): a receiver takes only a fresh one above the
// last it took from that sender, so an old message played again changes nothing.
struct CandidatesMessage {
  std::uint64_t sequence = 0;
  std::vector<asio::ip::udp::endpoint> addresses;
  friend bool operator==(const CandidatesMessage&, const CandidatesMessage&) = default;
};

// "Answer me on the path this came by." `time` is the sender's clock when it sent the probe
// (microseconds since 1970): a probe is answered once, and only while fresh.
struct ProbeMessage {
  ProbeNonce nonce{};
  std::uint64_t time = 0;
  friend bool operator==(const ProbeMessage&, const ProbeMessage&) = default;
};

// The answer: the probe's nonce and the address the probe came from.
struct ProbeReplyMessage {
  ProbeNonce nonce{};
  asio::ip::udp::endpoint observed;
  friend bool operator==(const ProbeReplyMessage&, const ProbeReplyMessage&) = default;
};

using PathBody = std::variant<CandidatesMessage, ProbeMessage, ProbeReplyMessage>;

struct PathMessage {
  EndpointId sender{};
  EndpointId recipient{};
  PathBody body;
};

// Whether the datagram is one of these messages (by its first three bytes).
bool is_path_message(std::span<const std::uint8_t> datagram);

// Encodes and signs; `key` must be the sender's.
std::vector<std::uint8_t> encode_path_message(const PathMessage& message,
                                              const SigningKeyPair& key);

// Decodes a message: its layout only. The signature is not checked (see verify_path_message);
// decoding first lets a receiver drop messages from unknown senders without the cost of it.
Result<PathMessage> decode_path_message(std::span<const std::uint8_t> datagram);

// Checks the signature by the message's sender over the whole datagram.
bool verify_path_message(std::span<const std::uint8_t> datagram, const EndpointId& sender);

}  // namespace wendrel::p2p
