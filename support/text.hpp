// Text helpers: UTF-8 decoding and checking, Unicode white space, ASCII case.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendrel {

// Decodes the UTF-8 sequence at `text[i]`; on success stores its code point and length. False
// for anything but one well-formed sequence (no overlong forms, surrogates or values above
// U+10FFFF).
bool decode_utf8(std::string_view text, std::size_t i, char32_t& code_point, std::size_t& length);

// True for well-formed UTF-8.
bool is_utf8(std::string_view text);

// White space as the Unicode White_Space property has it.
bool is_white_space(char32_t c);

// `text` without white space at either end; text that is not UTF-8 is trimmed up to the first
// bytes that do not read.
std::string_view trim_white_space(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace wendrel
