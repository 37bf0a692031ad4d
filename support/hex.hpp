// Hexadecimal text: lower-case output, strict input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// Two lower-case digits per byte, high nibble first; no bytes give the empty text.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Any number of whole bytes as digits of either case; nothing for odd length or another
// character.
std::optional<std::vector<std::uint8_t>> decode_hex_bytes(std::string_view text);

// A 32-byte key: exactly 64 digits of either case, else nothing.
std::optional<std::array<std::uint8_t, 32>> decode_hex(std::string_view text);

}  // namespace wendrel
