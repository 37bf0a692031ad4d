// Connection passes: the portal's permission for one client device to open one tunnel through
// one binding's endpoint, carried as a PASETO v4.public token in the stream's open frame.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/crypto.hpp"
#include "support/hex.hpp"  // to_hex, decode_hex
#include "support/result.hpp"

namespace wendrel {

// The target a pass asks for; judged by the stream's policy, not here.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  std::string proto;
};

// The claims of a pass, in their JSON field order.
struct PassClaims {
  std::string sub;
  std::string aud;   // must be the verifier's agent id
  std::string node;  // must be the connecting peer's endpoint id
  std::uint64_t db = 0;
  std::uint64_t cid = 0;
  Target tgt;
  std::string jti;  // accepted once
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::optional<std::string> who;
};

enum class PassError {
  Malformed,
  BadSignature,
  WrongAgent,
  WrongDevice,
  NotYetValid,
  Expired,
  LifetimeTooLong,
  AlreadyUsed,
};

// The text a refusal displays as ("pass has expired").
std::string_view pass_error_text(PassError error);

// Reads a pass's message as claims: a JSON object (unknown members skipped) or an array of the
// values in field order (9 or 10 for the claims, 3 for the target).
Result<PassClaims> read_pass_claims(std::string_view text);

// One endpoint's pass checker, shared by all its streams. The keys and the agent id are fixed at
// construction; the replay set has its own lock, so one verifier may be used from many threads.
class PassVerifier {
 public:
  // Keeps the portal keys whose hexadecimal text decodes to 32 bytes, in the given order.
  PassVerifier(std::span<const std::string> public_key_hex, std::string agent_id);

  PassVerifier(const PassVerifier&) = delete;
  PassVerifier& operator=(const PassVerifier&) = delete;

  const std::vector<PublicKey>& keys() const { return keys_; }
  const std::string& agent_id() const { return agent_id_; }

 private:
  friend Result<PassClaims, PassError> verify_pass(PassVerifier& verifier, std::string_view token,
                                                   std::string_view peer_id, std::uint64_t now);

  // Forgets the pass ids whose time has passed, then remembers `jti` until `forget_after`
  // unless it is already known; false when it was.
  bool accept_once(const std::string& jti, std::uint64_t forget_after, std::uint64_t now);

  const std::vector<PublicKey> keys_;
  const std::string agent_id_;
  std::mutex seen_mutex_;
  std::unordered_map<std::string, std::uint64_t> seen_;  // jti -> forget-after, Unix seconds
  // The same ids by forget-after time, earliest on top: one entry for each of `seen_`.
  using Expiry = std::pair<std::uint64_t, std::string>;
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiry_;
};

// Checks a pass presented by the peer `peer_id` (64 lower-case hexadecimal characters) at `now`
// (Unix seconds): form, signature, claims, audience, device, lifetime, validity window, and
// single use, in that order; the first failing check gives the error.
Result<PassClaims, PassError> verify_pass(PassVerifier& verifier, std::string_view token,
                                          std::string_view peer_id, std::uint64_t now);

}  // namespace wendrel
