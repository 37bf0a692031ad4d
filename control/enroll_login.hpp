// Enrolment by portal account: the same request goes to "/api/link/enroll-login" again and again,
// each time with what the portal asked for (a second-factor code, a database), until the portal
// enrols the key, refuses for good or keeps asking too long. Questions go through a `Prompt`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/candidate_keys.hpp"
#include "control/enroll.hpp"
#include "control/prompt.hpp"

namespace wendrel {

inline constexpr std::string_view kEnrollLoginPath = "/api/link/enroll-login";
// Requests of one login enrolment before it gives up.
inline constexpr int kLoginAttempts = 15;

// What the caller knows already; each missing item is asked through the prompter.
struct LoginDetails {
  std::optional<std::uint64_t> database_id;
  std::vector<std::string> allow;  // sent only in mode "gateway"
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> mode;
};

// The offers of a "choose_database" answer: "id" a whole number or a decimal text (a leading
// "+" allowed, no white space), "label" a text else "?", "owner_email" trimmed when 1 to 320
// bytes. Error: "the portal sent a database without a usable id".
Result<std::vector<DatabaseOffer>> parse_databases(const Json& databases);

// The database the person chooses among the offers of a "choose_database" answer `body`; the
// candidate keys follow the choice. Errors: `NoDatabase` for a missing or empty list; that of
// `parse_databases`; the prompter's; "no such database" for an index outside the list;
// `TooManyLinks`.
Result<DatabaseOffer> choose_offered_database(const Json& body, Prompt& prompt,
                                              CandidateKeys& keys);

// Whether a mode is one of the two the portal knows.
bool is_link_mode(std::string_view mode);

// The login enrolment. Errors: those of `prepare_enrolment`, `candidate_keys` and the prompter;
// "mode must be \"self\" or \"gateway\""; `Unreachable`; `Refused` (during "sign-in");
// `SecondFactorRejected`; `NoDatabase`; the error of `parse_databases`; "no such database";
// "the portal kept asking for more input; giving up"; `TooManyLinks`; those of
// `finish_enrolment`.
Result<State> enroll_with_login(const PortalClient& client, const StateDir& state_dir,
                                Prompt& prompt, const LoginDetails& details, bool force,
                                const HostFacts& host, const ConfirmLink& confirm);

// The error of a conversation that would not end.
Error kept_asking_error();

}  // namespace wendrel
