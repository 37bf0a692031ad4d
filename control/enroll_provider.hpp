// Enrolment after a browser sign-in: the window hands over the identity provider's authorisation
// code and its PKCE verifier; the service trades them for a portal access token at
// "/api/oauth/exchange" and then repeats "/api/link/enroll-token" with that token until the
// portal enrols the key, asking the window to choose a database when the portal wants one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/enroll.hpp"
#include "control/prompt.hpp"

namespace wendrel {

inline constexpr std::string_view kOauthExchangePath = "/api/oauth/exchange";
inline constexpr std::string_view kEnrollTokenPath = "/api/link/enroll-token";
inline constexpr std::string_view kLogoutPath = "/api/logout";
// What the program calls itself when it signs in.
inline constexpr std::string_view kSignInClient = "Wendrel agent";
// Requests of one provider enrolment before it gives up.
inline constexpr int kProviderAttempts = 13;

struct ProviderDetails {
  SecretString code;
  SecretString verifier;
  std::optional<std::string> name;  // the host name when none
  std::optional<std::string> mode;  // "self" when none
  std::vector<std::string> allow;   // sent only in mode "gateway"
  std::optional<std::uint64_t> database_id;
};

// The access token in a sign-in answer: "/session/access_token", a non-empty text. The text in
// `body` is wiped. Error: "the portal's sign-in answer has no token".
Result<SecretString> sign_in_token(Json& body);

// Trades the authorisation code and verifier for an access token. Errors: `Unreachable`;
// `Refused` (during "sign-in") for any status outside 200 to 299; that of `sign_in_token`.
Result<SecretString> exchange_sign_in_code(const PortalClient& client, const SecretString& code,
                                           const SecretString& verifier);

// Posts {} to "/api/logout" with the token; the outcome is ignored.
void portal_logout(const PortalClient& client, const SecretString& token);

// The provider enrolment; never forced. Errors: "mode must be \"self\" or \"gateway\"" (before
// any request); those of `exchange_sign_in_code`; `Unreachable`; `Refused` (during "link");
// `NoDatabase`; that of `parse_databases` and of the prompter; "no such database";
// "the portal kept asking for more input; giving up"; `TooManyLinks`; those of
// `finish_enrolment`. A flow that signed in and ends before `finish_enrolment` signs out.
Result<State> enroll_with_provider(const PortalClient& client, const StateDir& state_dir,
                                   Prompt& prompt, const ProviderDetails& details,
                                   const HostFacts& host, const ConfirmLink& confirm);

}  // namespace wendrel
