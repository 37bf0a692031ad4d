// Stand-in until the page text table lands: a few records; other keys read as themselves.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace wendrel::page {

inline constexpr int kLanguageCount = 8;

struct PageTextRecord {
  std::string_view key;
  std::array<std::string_view, kLanguageCount> texts;
};

std::span<const PageTextRecord> page_text_table();
std::string_view page_text(int language, std::string_view key);
std::string_view language_code(int language);

}  // namespace wendrel::page
