/*
 * Finds the user's first preferred display language as UTF-8 text, asking the system twice: once
 * for the list's size in characters, once to fill a buffer of that size.
 */
#include "platform/ui_language.hpp"

#include <windows.h>

#include <vector>

namespace wendrel::platform {

std::optional<std::string> preferred_ui_language() {
  ULONG count = 0;
  ULONG size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) {
    return std::nullopt;
  }
  std::vector<wchar_t> list(size);
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, list.data(), &size)) {
    return std::nullopt;
  }
  // NUL-separated; the first entry that converts is the one that counts.
  for (std::size_t at = 0; at < list.size() && list[at] != L'\0';) {
    const std::wstring entry(&list[at]);
    at += entry.size() + 1;
    // Sized with WC_ERR_INVALID_CHARS so an entry with an unpaired surrogate gives 0 and is
    // skipped; the second call, on an entry already known to convert, needs no flag.
    const int length =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, entry.data(),
                            static_cast<int>(entry.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) continue;
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, entry.data(), static_cast<int>(entry.size()), text.data(),
                        length, nullptr, nullptr);
    return text;
  }
  return std::nullopt;
}

}  // namespace wendrel::platform
