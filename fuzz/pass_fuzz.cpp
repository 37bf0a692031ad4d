// Pass checking: the input is presented as a token to a verifier with one fixed key, read as
// claims, and also signed with that key as a pass message, so that the checks after the
// signature see arbitrary messages too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/paseto.hpp"
#include "core/pass.hpp"

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
// The agent and peer ids written out, so that the fuzzer can find them in comparisons.
constexpr std::string_view kAgentId =
    "0303030303030303030303030303030303030303030303030303030303030303";
constexpr std::string_view kPeerId =
    "0404040404040404040404040404040404040404040404040404040404040404";

void check(bool condition) {
  if (!condition) std::abort();
}

const wendrel::SigningKeyPair& portal_key() {
  static const wendrel::SigningKeyPair key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x01);
    return wendrel::SigningKeyPair(seed);
  }();
  return key;
}

std::vector<std::string> portal_key_texts() {
  return {wendrel::to_hex(portal_key().public_key())};
}

// Invariants of every accepted pass.
void check_accepted(const wendrel::PassClaims& claims) {
  check(claims.aud == kAgentId);
  check(claims.node == kPeerId);
  check(claims.iat <= claims.exp && claims.exp - claims.iat <= 300);
  check(claims.iat <= kNow + 60 && claims.exp + 60 >= kNow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // As a token: nothing the fuzzer writes is signed with the portal key.
  static wendrel::PassVerifier shared(portal_key_texts(), std::string(kAgentId));
  auto as_token = wendrel::verify_pass(shared, input, kPeerId, kNow);
  check(!as_token.ok());

  // As claims text.
  auto claims = wendrel::read_pass_claims(input);

  // As a correctly signed message, checked by a fresh verifier so that it is not a replay.
  const std::string assertion = "wendrel/v1|" + std::string(kAgentId);
  const std::string token =
      wendrel::paseto_v4_sign(portal_key(), {data, size}, {}, wendrel::text_bytes(assertion));
  wendrel::PassVerifier fresh(portal_key_texts(), std::string(kAgentId));
  auto signed_pass = wendrel::verify_pass(fresh, token, kPeerId, kNow);
  if (size == 0) {
    check(!signed_pass.ok() && signed_pass.error() == wendrel::PassError::Malformed);
  } else if (signed_pass.ok()) {
    check(claims.ok());
    check_accepted(*signed_pass);
    auto again = wendrel::verify_pass(fresh, token, kPeerId, kNow);
    check(!again.ok() && again.error() == wendrel::PassError::AlreadyUsed);
  } else if (signed_pass.error() != wendrel::PassError::BadSignature &&
             signed_pass.error() != wendrel::PassError::Malformed) {
    check(claims.ok());  // the claims read, a later check refused them
  }
  return 0;
}
