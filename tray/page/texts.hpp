// The page texts: every text the window's page shows and every text the program puts into page
// messages, in the window program's eight languages, looked up by key; and the choice of the
// window program's language from the environment.
//
// Language index: 0 en, 1 de, 2 es, 3 pt-BR, 4 pt-PT, 5 ru, 6 uk, 7 ka.
//
// The table itself is data: one JSON file per language in tray/assets/texts, turned into a
// constant table at build time (tools/embed_page_texts.cpp). Texts are UTF-8 and may hold the
// placeholders "{0}" and "{1}", which callers fill by plain replacement.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::page {

inline constexpr int kLanguageCount = 8;

// One key with its text in every language, in language index order.
struct PageTextRecord {
  std::string_view key;
  std::array<std::string_view, kLanguageCount> texts;
};

// The whole table, in table order; the keys are unique. This is what the window hands to the
// page as its strings: each record's key with its text at the window's language.
std::span<const PageTextRecord> page_text_table();

// The text of `key` in `language`; `key` itself (the same characters, not a copy) when the
// table has no such key. A language outside 0..7 reads as English. Nothing is allocated: the
// result refers to the constant table or to `key`.
std::string_view page_text(int language, std::string_view key);

// `text` with every "{0}" replaced by `first` and every "{1}" by `second`, in one pass: the
// arguments are inserted as they are, so a placeholder inside an argument (a user name, a
// message from the service) stays as it is.
std::string fill_args(std::string_view text, std::string_view first, std::string_view second = {});

// A name (of a computer, a database, an account, a relay) as it goes into a sentence: cut to
// its first kNameInTextCharacters - 1 characters and "…" when it is longer, and isolated from
// the words around it between U+2068 and U+2069, so that direction marks inside it cannot turn
// the sentence around. The whole name is shown where it stands on its own.
std::string name_in_text(std::string_view name);
inline constexpr std::size_t kNameInTextCharacters = 64;

// The language code of a language index: "en", "de", "es", "pt-BR", "pt-PT", "ru", "uk", "ka";
// "en" for an index outside 0..7.
std::string_view language_code(int language);

// The language index for an ordered list of candidate language names (locale names such as
// "de_DE.UTF-8", or language tags such as "pt-BR"). The first candidate that is not empty, "C"
// or "POSIX" after trimming white space decides alone; later ones are not looked at, even when
// it names a language the window does not speak (which gives 0, English). No candidate: 0.
int choose_language(std::span<const std::string> candidates);

// The candidates from the environment: the values of WENDREL_LANG, LC_ALL, LC_MESSAGES,
// LANGUAGE and LANG, in this order, each only when set and valid UTF-8; then the first of the
// user's preferred UI languages where the system keeps such a list (Windows).
std::vector<std::string> language_candidates();

// The window program's language: `choose_language` of `language_candidates`.
int user_language();

}  // namespace wendrel::page
