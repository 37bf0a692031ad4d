/*
 * Splits a command line in one pass over an index: leading blanks are skipped, the program word is
 * read with quotes that only group, and each later word is built byte by byte with the backslash
 * and quote rules applied.
 */
#include "platform/linux/scm_command_line.hpp"

namespace wendrel::platform::scm {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && is_blank(line[i]))
    ++i;
  // An empty or all-blank line gives no words.
  if (i == n) return words;

  // The program: quotes group, nothing is escaped.
  std::string program;
  if (line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"')
      program.push_back(line[i++]);
    // An unclosed quote takes the program to the end of the line.
    if (i < n) ++i;  // the closing quote
  } else {
    while (i < n && !is_blank(line[i]))
      program.push_back(line[i++]);
  }
  words.push_back(std::move(program));

  for (;;) {
    while (i < n && is_blank(line[i]))
      ++i;
    if (i == n) break;
    std::string word;
    bool quoted = false;
    while (i < n && (quoted || !is_blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // e.g. three backslashes then a quote give one backslash and a literal quote; four give
          // two backslashes and the quote toggles grouping.
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word.push_back('"');
            ++i;
          }
          // An even count leaves the quote to the grouping below.
        } else {
          word.append(slashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, a doubled quote adds one quote and grouping stays on.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          word.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      word.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace wendrel::platform::scm
