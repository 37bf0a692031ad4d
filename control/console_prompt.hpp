// The `Prompt` of a person at a console: questions, lists and notices go to standard error, the
// answers come from standard input, passwords from the console itself without echo. Standard
// output stays free for the command's own result lines.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "control/prompt.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel {

// Reads a password after showing the prompt text (`platform::read_password`).
using PasswordReader = std::function<Result<SecretString>(std::string_view prompt)>;

class ConsolePrompt final : public Prompt {
 public:
  // Standard input, standard error and the console's password prompt.
  ConsolePrompt();
  // The given streams and password reader (tests).
  ConsolePrompt(std::istream& in, std::ostream& err, PasswordReader read_password);

  // Writes `text` (no line break), reads one line and returns it without white space at either
  // end; the end of input gives the empty text. Error: "read input" when the stream fails.
  Result<std::string> prompt(std::string_view text) override;
  // The password reader's answer; its error under the context "read password".
  Result<SecretString> prompt_password(std::string_view text) override;
  // Lists the items as "  {n}) {item}" lines, then asks with `text` until the answer is a number
  // from 1 to the number of items (a leading "+" allowed), answering anything else with
  // "Enter a number from 1 to {n}.". Errors: those of `prompt`; "there is nothing to choose
  // from" for no items; "the input ended before a choice was made" when the input has ended
  // and the last answer was no choice.
  Result<std::size_t> choose(std::string_view text, const std::vector<std::string>& items) override;
  // "That code was not accepted." first when `again`; then asks "Two-factor code: ".
  Result<SecretString> two_factor_code(bool again) override;
  // Chooses among "{label} ({id})" items with "Database [number]: "; the owner is not shown.
  Result<std::size_t> choose_database(const std::vector<DatabaseOffer>& offers) override;

 private:
  std::istream& in_;
  std::ostream& err_;
  PasswordReader read_password_;
};

}  // namespace wendrel
