// The `Prompt` of the window program inside the service: each question becomes a line of type
// "ask" on the running link conversation, and the window's answer line is read back.
//
//   second factor  {"type":"ask","what":"two_factor" | "two_factor_again"}  ->  {"code": text}
//   database       {"databases":[{"id","label","owner"?}],"type":"ask","what":"database"}
//                                                                          ->  {"database_id": n}
//   either         ->  {"cancel": true}
#pragma once

#include <optional>

#include "control/prompt.hpp"
#include "control/window_connection.hpp"
#include "support/json.hpp"

namespace wendrel {

// Writes `question` and reads the answer. Errors: "write to the Wendrel window";
// those of `read_window_line`; `Cancelled` when the window closed the pipe or answered
// {"cancel": true}; "the Wendrel window's answer is not JSON".
Result<Json> ask_window(WindowConnection& connection, const Json& question);

class WindowPrompt final : public Prompt {
 public:
  // `password`: the login request's password, handed out once; none for the other flows.
  WindowPrompt(WindowConnection& connection, std::optional<SecretString> password);

  // The window answers no free questions: "the window cannot answer \"{text trimmed}\"".
  Result<std::string> prompt(std::string_view text) override;
  Result<std::size_t> choose(std::string_view text, const std::vector<std::string>& items) override;
  // The held password, once; then "the password was already used".
  Result<SecretString> prompt_password(std::string_view text) override;
  // A code of 1 to 64 bytes after trimming, else "the window sent no usable two-factor code".
  Result<SecretString> two_factor_code(bool again) override;
  // The index of the offer whose id the window chose: "the window chose no database" without a
  // whole number, "the window chose a database that was not offered" for another id.
  Result<std::size_t> choose_database(const std::vector<DatabaseOffer>& offers) override;

  bool holds_password() const { return password_.has_value(); }

 private:
  WindowConnection& connection_;
  std::optional<SecretString> password_;
};

}  // namespace wendrel
