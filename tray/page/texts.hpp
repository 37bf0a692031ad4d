// Placeholder page texts: every key reads as itself until the text table lands.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::page {

// The text of `key` in the language with index `language` (0 en ... 7 ka).
inline std::string page_text(int /*language*/, std::string_view key) {
  return std::string(key);
}

// The language index chosen from the locale variables; English until the table lands.
inline int choose_language() {
  return 0;
}

}  // namespace wendrel::page
