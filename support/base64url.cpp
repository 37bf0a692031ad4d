#include "support/base64url.hpp"

#include <sodium.h>

#include "support/crypto.hpp"

namespace wendrel {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  init_crypto();
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  init_crypto();
  // libsodium's table lookup does not refuse every byte above 0x7f, so the alphabet is checked
  // here first.
  for (char c : text) {
    if (!in_alphabet(c)) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium refuses a dangling single character and non-zero spare bits; `end` tells whether
  // it stopped before the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        kVariant) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace wendrel
