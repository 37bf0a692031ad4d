// How the enrolment flows and the removal sign-in ask a person for what the portal wants next:
// on the console the person answers (`ConsolePrompt`), inside the service the window program
// answers over the link pipe. Every operation may fail instead; the asking flow then ends with
// that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/secret.hpp"

namespace wendrel {

// A database the portal offers the signed-in account to link this computer into.
struct DatabaseOffer {
  std::uint64_t id = 0;
  std::string label;
  std::optional<std::string> owner;  // the owner's e-mail, when the portal names one

  friend bool operator==(const DatabaseOffer&, const DatabaseOffer&) = default;
};

class Prompt {
 public:
  virtual ~Prompt() = default;

  // The answer to a free question (`text` is the question as shown).
  virtual Result<std::string> prompt(std::string_view text) = 0;
  // A password, typed without echo.
  virtual Result<SecretString> prompt_password(std::string_view text) = 0;
  // The index, counted from 0, of the item chosen from `items`.
  virtual Result<std::size_t> choose(std::string_view text,
                                     const std::vector<std::string>& items) = 0;
  // A second-factor code (a secret); `again` is true when the portal refused the previous one.
  virtual Result<SecretString> two_factor_code(bool again) = 0;
  // The index into `offers` of the database chosen.
  virtual Result<std::size_t> choose_database(const std::vector<DatabaseOffer>& offers) = 0;
};

}  // namespace wendrel
