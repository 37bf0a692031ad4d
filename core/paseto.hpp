// PASETO v4.public tokens (Ed25519 signatures over the pre-authentication encoding).
//
// A token is "v4.public." followed by the base64url form of the message and its 64-byte
// signature, optionally followed by "." and the base64url form of a footer. The signature covers
// PAE(header, message, footer, implicit assertion); the implicit assertion is not carried in the
// token but supplied by both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.hpp"

namespace wendrel {

inline constexpr std::string_view kPasetoV4PublicHeader = "v4.public.";

// The bytes of a text, for handing texts to the functions below.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Pre-authentication encoding: the number of pieces, then each piece's length (all as unsigned
// 64-bit little-endian numbers with the top bit cleared) followed by its bytes.
std::vector<std::uint8_t> pae(std::span<const std::span<const std::uint8_t>> pieces);

// A v4.public token taken apart; nothing in it is verified yet.
struct PasetoV4Public {
  std::vector<std::uint8_t> message;
  Signature signature{};
  std::vector<std::uint8_t> footer;  // empty when the token has none
};

// Takes a token apart. It must begin with "v4.public.", split into exactly 3 or 4 parts at ".",
// have a non-empty payload part, payload and footer parts in strict base64url without padding,
// and a decoded payload of at least 65 bytes (a message of at least one byte and the
// signature). A token that ends in "." has an empty footer. Anything else gives nothing.
std::optional<PasetoV4Public> paseto_v4_read(std::string_view token);

// Whether the token's signature verifies under `key` for the given implicit assertion.
bool paseto_v4_verify(const PasetoV4Public& token, const PublicKey& key,
                      std::span<const std::uint8_t> implicit_assertion);

// Signs `message` into a token; an empty footer gives a token without a footer part.
std::string paseto_v4_sign(const SigningKeyPair& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> footer,
                           std::span<const std::uint8_t> implicit_assertion);

}  // namespace wendrel
