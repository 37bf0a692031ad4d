/*
 * Wraps libsodium for secure random bytes, SHA-256 and Ed25519 signing and checking. The free
 * functions and the key pair's constructor run init_crypto first, which initialises the library
 * once per process; sign relies on that, since a key pair can only exist after its constructor
 * ran.
 */
#include "support/crypto.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace wendrel {

void init_crypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can be safe
  });
}

void random_bytes(std::span<std::uint8_t> out) {
  init_crypto();
  randombytes_buf(out.data(), out.size());
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  init_crypto();
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

SigningKeyPair::SigningKeyPair(std::span<const std::uint8_t, 32> seed)
    : seed_(seed), secret_(crypto_sign_SECRETKEYBYTES) {
  init_crypto();
  crypto_sign_seed_keypair(public_.data(), secret_.data(), seed_.data());
}

SigningKeyPair SigningKeyPair::generate() {
  SecretBytes seed(crypto_sign_SEEDBYTES);
  random_bytes(seed.span());
  // The fresh seed sits in a SecretBytes buffer only until the constructor has taken it into the
  // new key pair.
  return SigningKeyPair(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

Signature SigningKeyPair::sign(std::span<const std::uint8_t> message) const {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  init_crypto();
  // A signature of the wrong length is refused before libsodium sees it, so it never reads past a
  // short buffer.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

bool ed25519_key_is_valid(const PublicKey& key) {
  init_crypto();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

}  // namespace wendrel
