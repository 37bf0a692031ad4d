/*
 * Checks the signing, hashing and randomness helpers against fixed vectors and simple properties.
 * Each Ed25519 case rebuilds a key pair from its seed and compares the public key and the
 * signature by hex text. The verify function is then probed with changed messages, signatures and
 * keys.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"

namespace wendrel {
namespace {

// Dereferences the decode result without checking it, so it is only for literal test input known
// to be even-length hex.
std::vector<std::uint8_t> hex(std::string_view text) {
  return *decode_hex_bytes(text);
}
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
const Rfc8032Case kCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& c : kCases) {
    const auto seed = hex(c.seed);
    // The fixed-extent span needs the seed to hold exactly 32 bytes; both seeds have 64 hex
    // digits.
    SigningKeyPair pair(std::span<const std::uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(to_hex(pair.public_key()), c.public_key);
    // The first case's message is empty text, which decodes to no bytes at all.
    const auto message = hex(c.message);
    const auto signature = pair.sign(message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));
  }
}

TEST(Ed25519, RefusesTamperingAndNonCanonicalSignatures) {
  const auto& c = kCases[1];
  PublicKey key = *decode_hex(c.public_key);
  const auto message = hex(c.message);
  auto signature = hex(c.signature);
  ASSERT_TRUE(ed25519_verify(key, message, signature));

  auto other_message = bytes_of("s");
  EXPECT_FALSE(ed25519_verify(key, other_message, signature));
  auto flipped = signature;
  // Flipping a single bit in the first half of the signature must be enough to fail verification.
  flipped[5] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, message, flipped));
  // A 63-byte signature is one byte short and must be refused.
  EXPECT_FALSE(ed25519_verify(key, message, std::span(signature).first(63)));

  // S + L (the group order) is the same scalar modulo L but must be refused.
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto malleable = signature;
  unsigned carry = 0;
  // Adds the order to the second 32 bytes, one byte at a time from index 0 with a carry, so both
  // numbers are treated as little-endian.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  // A carry out of the top byte would mean the sum wrapped; without one, the changed half really
  // is S plus L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key, message, malleable));

  // A key that is not a point of large order verifies nothing.
  PublicKey zero{};
  EXPECT_FALSE(ed25519_verify(zero, message, signature));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = SigningKeyPair::generate();
  auto b = SigningKeyPair::generate();
  // Only the public keys are compared; equal keys from two calls would mean the generator repeats
  // itself.
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(a.seed().size(), 32u);
  const auto msg = bytes_of("heartbeat");
  EXPECT_TRUE(ed25519_verify(a.public_key(), msg, a.sign(msg)));
  // A signature made with a's key must not verify under b's key.
  EXPECT_FALSE(ed25519_verify(b.public_key(), msg, a.sign(msg)));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(to_hex(sha256(bytes_of(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Random, FillsBuffers) {
  std::vector<std::uint8_t> a(32), b(32);
  random_bytes(a);
  random_bytes(b);
  // Two separate 32-byte fills are expected to differ; an unfilled or constant source would leave
  // them equal.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace wendrel
