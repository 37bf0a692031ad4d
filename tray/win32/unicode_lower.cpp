/*
 * Lowercases UTF-8 text with the invariant locale's linguistic casing by going through UTF-16:
 * each conversion is asked for its size first, then run into a buffer of that size.
 */
#include "tray/unicode_lower.hpp"

#include <windows.h>

namespace wendrel::tray {

std::string unicode_lower(const std::string& text) {
  if (text.empty()) return text;
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                            static_cast<int>(text.size()), nullptr, 0);
  // Invalid UTF-8 makes the checked size call return 0, so the text comes back unchanged; the same
  // happens when the lowercase size cannot be had.
  if (wide_size <= 0) return text;
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      wide_size);
  const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  // Lengths are passed explicitly, so no NUL is counted or written.
  const int lower_size = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), wide_size,
                                       nullptr, 0, nullptr, nullptr, 0);
  if (lower_size <= 0) return text;
  std::wstring lower(static_cast<std::size_t>(lower_size), L'\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, flags, wide.data(), wide_size, lower.data(), lower_size,
                nullptr, nullptr, 0);
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, lower.data(), lower_size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, lower.data(), lower_size, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace wendrel::tray
