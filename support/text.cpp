/*
 * Checks and trims UTF-8 text by decoding one sequence at a time: `decode_utf8` reads and
 * validates the sequence at an offset, and `is_utf8` and `trim_white_space` walk the text with it,
 * stepping by the length it reports. Trimming stops at each end at the first sequence that does
 * not decode or is not white space. The ASCII case comparison works on single bytes and needs no
 * decoding.
 */
#include "support/text.hpp"

namespace wendrel {

// Decodes the UTF-8 sequence at `text[i]`; on success stores its code point and length.
bool decode_utf8(std::string_view text, std::size_t i, char32_t& code_point, std::size_t& length) {
  // `i` must be below `text.size()`, because the lead byte is read before any length check.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    length = 1;
    return true;
  }
  // Leads 0xc0 and 0xc1 fall to the last branch: they could only start overlong two-byte forms.
  // Continuation bytes 0x80 to 0xbf and leads from 0xf5 up are refused there too.
  if (lead >= 0xc2 && lead <= 0xdf) {
    code_point = lead & 0x1fu;
    length = 2;
    min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    code_point = lead & 0x0fu;
    length = 3;
    min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    code_point = lead & 0x07u;
    length = 4;
    min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut short by the end of the text is refused before any continuation byte is read
  // past it.
  if (text.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xc0u) != 0x80u) return false;
    // For E2 82 AC this gives 0x2, then 0x82, then 0x20ac, which is at least `min` (0x800), so it
    // is accepted.
    code_point = (code_point << 6) | (next & 0x3fu);
  }
  if (code_point < min || code_point > 0x10ffff) return false;     // overlong, too large
  if (code_point >= 0xd800 && code_point <= 0xdfff) return false;  // surrogate
  return true;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    std::size_t length = 0;
    if (!decode_utf8(text, i, code_point, length)) return false;
    i += length;
  }
  return true;
}

// White space as the Unicode White_Space property has it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t length = 0;
    if (!decode_utf8(text, begin, c, length) || !is_white_space(c)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes to where the last sequence may start, but never before
    // `begin`.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0u) == 0x80u)
      --start;
    char32_t c = 0;
    std::size_t length = 0;
    // The `start + length != end` check refuses a sequence that does not end exactly at `end`,
    // such as stray continuation bytes after a complete character.
    if (!decode_utf8(text, start, c, length) || start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded; every other byte, including each byte of a multibyte sequence, must
  // match exactly.
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace wendrel
