// Base64url without padding (RFC 4648 section 5), strict on input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

std::string encode_base64url(std::span<const std::uint8_t> bytes);

// Only the URL-safe alphabet; no "=", no white space, no length that leaves a single character
// over, and the spare low bits of the last character zero. Anything else gives nothing.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

}  // namespace wendrel
