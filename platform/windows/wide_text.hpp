// UTF-8 and UTF-16 at the boundary of the system's wide-character calls.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace wendrel::platform::windows {

// UTF-16 of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
  return utf8;
}

// UTF-8 of a NUL-terminated UTF-16 text; empty for a null pointer.
inline std::string narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : narrow(std::wstring_view(text));
}

}  // namespace wendrel::platform::windows
