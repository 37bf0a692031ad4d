/*
 * Implements the console Prompt on injected streams and a password reader. prompt writes the
 * question to the error stream and reads one trimmed line; choose lists numbered items and loops
 * on prompt until the answer is a valid number; choose_database and two_factor_code format their
 * own questions and delegate to choose and prompt. Passwords bypass the streams and go through the
 * reader.
 */
#include "control/console_prompt.hpp"

#include <iostream>
#include <limits>
#include <optional>
#include <utility>

#include "control/enroll.hpp"
#include "platform/console.hpp"

namespace wendrel {
namespace {

// An unsigned decimal number with an optional leading "+"; none for anything else, also for a
// number beyond 64 bits.
std::optional<std::uint64_t> read_number(std::string_view text) {
  // The "+" is stripped before the empty check, so "+" alone gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that n * 10 + digit fits. With n = 1844674407370955161, digit 5
    // passes, since (max - 5) / 10 equals n, and gives exactly 18446744073709551615; digit 6
    // fails, since (max - 6) / 10 is one less than n.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

ConsolePrompt::ConsolePrompt() : ConsolePrompt(std::cin, std::cerr, platform::read_password) {}

ConsolePrompt::ConsolePrompt(std::istream& in, std::ostream& err, PasswordReader read_password)
    : in_(in), err_(err), read_password_(std::move(read_password)) {}

Result<std::string> ConsolePrompt::prompt(std::string_view text) {
  err_ << text << std::flush;
  std::string line;
  std::getline(in_, line);
  // End of input sets eofbit and failbit but not badbit, so it passes here and returns the empty
  // line.
  if (in_.bad()) {
    return fail(Error("the input stream failed").context("read input"));
  }
  return std::string(trim_white_space(line));
}

Result<SecretString> ConsolePrompt::prompt_password(std::string_view text) {
  auto password = read_password_(text);
  if (!password) return fail(std::move(password).error().context("read password"));
  return password;
}

Result<std::size_t> ConsolePrompt::choose(std::string_view text,
                                          const std::vector<std::string>& items) {
  if (items.empty()) return fail(Error("there is nothing to choose from", ErrorKind::InvalidInput));
  for (std::size_t i = 0; i < items.size(); ++i) {
    err_ << "  " << i + 1 << ") " << items[i] << "\n";
  }
  for (;;) {
    auto answer = prompt(text);
    if (!answer) return std::move(answer).failure();
    const auto number = read_number(*answer);
    // Maps the one-based answer to a zero-based index: "2" among three items gives 1.
    if (number && *number >= 1 && *number <= items.size()) {
      return static_cast<std::size_t>(*number - 1);
    }
    // Checked only after the answer was tried, so a last line without a line break still counts;
    // once input has ended, asking again would loop forever.
    if (in_.eof() || in_.fail()) {
      return fail(Error("the input ended before a choice was made", ErrorKind::UnexpectedEof));
    }
    err_ << "Enter a number from 1 to " << items.size() << ".\n";
  }
}

Result<SecretString> ConsolePrompt::two_factor_code(bool again) {
  if (again) err_ << "That code was not accepted.\n";
  auto typed = prompt("Two-factor code: ");
  if (!typed) return std::move(typed).failure();
  SecretString code(*typed);
  // The plain copy is overwritten once the secret holds the code, before the string's memory is
  // freed.
  wipe_memory(typed->data(), typed->size());
  return code;
}

Result<std::size_t> ConsolePrompt::choose_database(const std::vector<DatabaseOffer>& offers) {
  std::vector<std::string> items;
  items.reserve(offers.size());
  for (const DatabaseOffer& offer : offers) {
    items.push_back(offer.label + " (" + std::to_string(offer.id) + ")");
  }
  return choose("Database [number]: ", items);
}

}  // namespace wendrel
