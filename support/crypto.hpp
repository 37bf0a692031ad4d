// Ed25519, SHA-256 and the secure random source, over libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "support/secret.hpp"

namespace wendrel {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Initialises libsodium once; every function below calls it, so callers need not.
void init_crypto();

// Fills `out` from the operating system's cryptographically secure source.
void random_bytes(std::span<std::uint8_t> out);

Sha256Digest sha256(std::span<const std::uint8_t> data);

// An Ed25519 key pair made from a 32-byte seed (the form kept on disk).
class SigningKeyPair {
 public:
  explicit SigningKeyPair(std::span<const std::uint8_t, 32> seed);
  static SigningKeyPair generate();

  const PublicKey& public_key() const { return public_; }
  // The 32-byte seed.
  const SecretBytes& seed() const { return seed_; }
  Signature sign(std::span<const std::uint8_t> message) const;

 private:
  SecretBytes seed_;
  SecretBytes secret_;  // libsodium's 64-byte form: seed then public key
  PublicKey public_{};
};

// Strict RFC 8032 verification: S must be below the group order, R and the key must be
// canonical curve points of large order. A key that does not decode verifies nothing.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

// Whether `key` is a canonical encoding of a curve point of large order in the main subgroup:
// a public key that a signature can be checked against.
bool ed25519_key_is_valid(const PublicKey& key);

}  // namespace wendrel
