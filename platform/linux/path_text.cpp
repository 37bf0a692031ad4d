/*
 * Turns paths into UTF-8 text. path_text keeps each valid sequence and puts a fixed three-byte
 * sequence in place of each byte that starts none; file_name_text gives the last name only when
 * all of it is valid, empty text otherwise. Both walk the bytes with utf8_sequence.
 */
#include "platform/path_text.hpp"

#include <cstddef>
#include <string_view>

namespace wendrel::platform {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  // Lead bytes outside these ranges (continuation bytes, 0xc0, 0xc1, 0xf5 and up) reach the final
  // else and give 0.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // no overlong forms
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid.
  if (s.size() < len) return 0;
  // Only the second byte has a narrowed range; e.g. 0xe0 0x80 0x80 fails here because 0x80 is
  // below 0xa0.
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return len;
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  std::string_view rest = path.native();
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const std::size_t len = utf8_sequence(rest);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      // Only one bad byte is dropped, so the byte after it is tried as a fresh lead byte.
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    }
  }
  return out;
}

std::string file_name_text(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // "a/b/" names b.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::filesystem::path name = p.filename();
  // "." and ".." name no file, so they give empty text.
  if (name == "." || name == "..") return {};
  std::string_view rest = name.native();
  for (std::string_view s = rest; !s.empty();) {
    const std::size_t len = utf8_sequence(s);
    if (len == 0) return {};
    s.remove_prefix(len);
  }
  return std::string(rest);
}

}  // namespace wendrel::platform
