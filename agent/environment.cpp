/*
 * Reads environment variables and accepts a value only when its bytes are well-formed UTF-8.
 * process_env reads the process environment, env_text passes any lookup's value through is_utf8,
 * and is_utf8 walks each sequence from its lead byte and checks its continuation bytes.
 */
#include "agent/environment.hpp"

#include <cstdint>
#include <cstdlib>

namespace wendrel {

std::optional<std::string> process_env(std::string_view name) {
  // Copied so the name passed to getenv is null-terminated, which a string_view need not be.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !is_utf8(*value)) return std::nullopt;
  return value;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t min = 0;
    // Leads 0xc0 and 0xc1 fall to the else branch, since they could only start overlong two-byte
    // forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code = lead & 0x1fu;
      min = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code = lead & 0x0fu;
      min = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code = lead & 0x07u;
      min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here.
    if (n - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xc0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF, e.g. E0 80 80 decodes to 0,
    // below 0x800.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace wendrel
