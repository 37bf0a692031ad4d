/*
 * Looks up page texts and picks the window's language. page_text scans the generated table by key,
 * and column maps any index outside 0..7 to English, so every lookup lands in a valid column.
 * user_language collects locale names from the environment and the system. choose_language then
 * hands the first usable name to language_of, which reduces it to a language index.
 */
#include "tray/page/texts.hpp"

#include <cstdlib>

#include "platform/ui_language.hpp"
#include "support/text.hpp"

namespace wendrel::page {

namespace {

constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "en", "de", "es", "pt-BR", "pt-PT", "ru", "uk", "ka"};

std::size_t column(int language) {
  return language >= 0 && language < kLanguageCount ? static_cast<std::size_t>(language) : 0;
}

// The language index of one chosen name: ASCII letters lowered, "_" read as "-", everything
// from the first "." or "@" (encoding, modifier) dropped; the first "-" subtag names the
// language, and Portuguese is Brazilian when a later subtag is "br".
int language_of(std::string_view name) {
  // Example: "pt_BR.UTF-8" becomes "pt-br" with subtags pt and br, giving 3; "de_DE@euro" becomes
  // "de-de", giving 1.
  std::string text;
  for (const char c : name) {
    if (c == '.' || c == '@') break;
    if (c >= 'A' && c <= 'Z') {
      text += static_cast<char>(c - 'A' + 'a');
    } else {
      text += c == '_' ? '-' : c;
    }
  }
  std::vector<std::string_view> subtags;
  std::string_view rest = text;
  // There is always at least one subtag, even an empty one for a name such as ".utf8", so front()
  // below always has an element; that name reads as English.
  while (true) {
    const std::size_t dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  const std::string_view first = subtags.front();
  if (first == "de") return 1;
  if (first == "es") return 2;
  if (first == "ru") return 5;
  if (first == "uk") return 6;
  if (first == "ka") return 7;
  if (first == "pt") {
    for (std::size_t i = 1; i < subtags.size(); ++i) {
      if (subtags[i] == "br") return 3;
    }
    return 4;
  }
  return 0;
}

}  // namespace

std::string_view page_text(int language, std::string_view key) {
  for (const PageTextRecord& record : page_text_table()) {
    // A linear scan over the table, in table order.
    if (record.key == key) return record.texts[column(language)];
  }
  return key;
}

std::string_view language_code(int language) {
  return kLanguageCodes[column(language)];
}

int choose_language(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    const std::string_view name = trim_white_space(candidate);
    if (name.empty() || name == "C" || name == "POSIX") continue;
    return language_of(name);
  }
  return 0;
}

std::vector<std::string> language_candidates() {
  std::vector<std::string> candidates;
  for (const char* variable : {"WENDREL_LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    const char* value = std::getenv(variable);
    // Values that are not valid UTF-8 are skipped, so a later variable can decide.
    if (value != nullptr && is_utf8(value)) candidates.emplace_back(value);
  }
  if (auto system = platform::preferred_ui_language()) candidates.push_back(std::move(*system));
  return candidates;
}

int user_language() {
  return choose_language(language_candidates());
}

std::string name_in_text(std::string_view name) {
  // Counts characters by their first byte, so the cut never splits one.
  std::size_t characters = 0;
  std::size_t cut = name.size();
  for (std::size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    // cut ends at the start of the 64th character, and the loop stops once a 65th is counted; a
    // longer name keeps 63 characters plus the ellipsis, while exactly 64 is kept whole.
    if (characters == kNameInTextCharacters - 1) cut = i;
    if (++characters > kNameInTextCharacters) break;
  }
  std::string out = "\u2068";
  if (characters > kNameInTextCharacters) {
    out.append(name.substr(0, cut)).append("\u2026");
  } else {
    out.append(name);
  }
  return out.append("\u2069");
}

std::string fill_args(std::string_view text, std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(text.size() + first.size() + second.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Example: "{0} on {1}" with "a{1}" and "b" gives "a{1} on b"; a "{" not followed by "0}" or
    // "1}" is copied as it is.
    if (text.substr(i, 3) == "{0}") {
      out += first;
      i += 3;
    } else if (text.substr(i, 3) == "{1}") {
      out += second;
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace wendrel::page
