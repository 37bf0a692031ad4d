/*
 * Converts between bytes and hexadecimal text. to_hex writes two lower-case digits per byte.
 * decode_hex_bytes reads pairs of digits of either case and gives nothing on an odd length or any
 * other character. decode_hex narrows that to exactly 32 bytes.
 */
#include "support/hex.hpp"

#include <algorithm>

namespace wendrel {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_hex_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit_value(text[2 * i]);
    const int lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "aF" gives hi 10 and lo 15, so the byte is 0xaf.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 32>> decode_hex(std::string_view text) {
  // Checking the length first means the copy below always fills all 32 bytes of the key.
  if (text.size() != 64) return std::nullopt;
  auto bytes = decode_hex_bytes(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace wendrel
