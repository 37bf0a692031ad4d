/*
 * Carries out enrolment after a browser sign-in: the authorisation code and verifier are traded at
 * the portal for an access token, and the enrolment request is then posted with that token. The
 * request repeats while the portal asks for another candidate key or for a database choice.
 * `enroll_with_provider` prepares the state, picks candidate keys and checks the mode before any
 * network call, then runs `enroll_with_token` and signs out unless that flow reached
 * `finish_enrolment`. The exchange request body has its secret members wiped right after posting.
 */
#include "control/enroll_provider.hpp"

#include <utility>

#include "control/candidate_keys.hpp"
#include "control/enroll_login.hpp"

namespace wendrel {

Result<SecretString> sign_in_token(Json& body) {
  if (body.is_object()) {
    const auto session = body.find("session");
    if (session != body.end() && session->is_object()) {
      const auto token = session->find("access_token");
      if (token != session->end() && token->is_string()) {
        auto& text = token->get_ref<std::string&>();
        // The token is copied into the secret first, and only then is the body's own text wiped in
        // place. An empty token falls through to the same error as a missing one.
        SecretString secret(text);
        wipe_memory(text.data(), text.size());
        if (!secret.empty()) return secret;
      }
    }
  }
  return fail(Error("the portal's sign-in answer has no token", ErrorKind::InvalidData));
}

Result<SecretString> exchange_sign_in_code(const PortalClient& client, const SecretString& code,
                                           const SecretString& verifier) {
  Json body = Json::object();
  body["code"] = std::string(code.expose());
  body["code_verifier"] = std::string(verifier.expose());
  body["client"] = kSignInClient;
  auto answer = portal_post(client, kOauthExchangePath, body);
  // The code and verifier are wiped from the request body right after the post, whether or not the
  // post succeeded, and before any early return.
  wipe_members(body, {"code", "code_verifier"});
  if (!answer) return fail(as_error(EnrollError::unreachable(answer.error().display())));
  // Any status outside 200 to 299 is a refusal placed during sign-in; for example, 401 ends the
  // exchange before any token is read.
  if (answer->status < 200 || answer->status > 299) {
    return fail(as_error(portal_refusal(*answer, kDuringSignIn)));
  }
  return sign_in_token(answer->body);
}

// The answer and any failure are discarded, so a logout never changes the outcome of the flow that
// calls it.
void portal_logout(const PortalClient& client, const SecretString& token) {
  (void)portal_post_authed(client, kLogoutPath, token, Json::object());
}

namespace {

// The flow after the sign-in; `reached_finish` tells whether it got to `finish_enrolment`.
Result<State> enroll_with_token(const PortalClient& client, const StateDir& state_dir,
                                Prompt& prompt, const ProviderDetails& details,
                                const std::string& name, const std::string& mode,
                                CandidateKeys& keys, const SecretString& token,
                                const HostFacts& host, const ConfirmLink& confirm,
                                bool& reached_finish) {
  // A database given up front goes into every request. Once one is chosen here, it does too, and
  // its label is kept for `finish_enrolment`.
  std::optional<std::uint64_t> database_id = details.database_id;
  std::optional<std::string> chosen_label;
  // The counter grows only after an answer that did not enrol, so at most 13 requests are sent.
  // After the 13th answer that does not enrol, the next pass fails with the kept-asking error.
  for (int attempt = 0;;) {
    if (attempt >= kProviderAttempts) return fail(kept_asking_error());
    // The body is rebuilt each round from the current candidate key, because `next_candidate` or a
    // database choice may have changed it.
    const SigningKeyPair& offered = *keys.current;
    Json body = device_facts(offered, host);
    body["name"] = name;
    body["mode"] = mode;
    if (mode == "gateway") body["allow"] = details.allow;
    if (database_id) body["database_id"] = *database_id;
    auto answer = portal_post_authed(client, kEnrollTokenPath, token, body);
    if (!answer) return fail(as_error(EnrollError::unreachable(answer.error().display())));
    // Only a 2xx object naming an agent_id enrols. A 2xx answer without it goes on to the checks
    // below, like any other answer.
    if (answer->status >= 200 && answer->status <= 299 && answer->body.is_object() &&
        answer->body.contains("agent_id")) {
      // Set before finishing, so the caller skips the logout even when `finish_enrolment` fails.
      reached_finish = true;
      return finish_enrolment(state_dir, client.base(), offered, answer->body, chosen_label,
                              confirm);
    }
    ++attempt;
    // Only keys that came from the queue are swapped on a retry code. The swap still used up one
    // attempt.
    if (keys.from_queue && is_retry_code(*answer)) {
      if (auto next = next_candidate(keys); !next) return next.failure();
      continue;
    }
    const std::optional<std::string> code = portal_error_code(*answer);
    // Once the database is known, given or chosen, a further choice is a refusal: the person
    // is never asked twice.
    if (!code || database_id || *code != "choose_database") {
      return fail(as_error(portal_refusal(*answer, kDuringLink)));
    }
    // The choice may change `keys` so that they match the chosen database.
    auto chosen = choose_offered_database(answer->body, prompt, keys);
    if (!chosen) return std::move(chosen).failure();
    database_id = chosen->id;
    chosen_label = std::move(chosen->label);
  }
}

}  // namespace

Result<State> enroll_with_provider(const PortalClient& client, const StateDir& state_dir,
                                   Prompt& prompt, const ProviderDetails& details,
                                   const HostFacts& host, const ConfirmLink& confirm) {
  const std::string name = details.name.value_or(host.hostname);
  const std::string mode = details.mode.value_or("self");
  // The mode is checked after local preparation but before the sign-in, so a bad mode never
  // reaches the portal.
  if (auto prepared = prepare_enrolment(state_dir); !prepared) return prepared.failure();
  auto keys = candidate_keys(state_dir, false, details.database_id);
  if (!keys) return std::move(keys).failure();
  if (!is_link_mode(mode)) return fail(Error("mode must be \"self\" or \"gateway\""));

  auto token = exchange_sign_in_code(client, details.code, details.verifier);
  if (!token) return std::move(token).failure();
  bool reached_finish = false;
  auto enrolled = enroll_with_token(client, state_dir, prompt, details, name, mode, *keys, *token,
                                    host, confirm, reached_finish);
  // A token that did not carry the flow to `finish_enrolment` is logged out. Once finishing was
  // reached, the session is left open, whatever the result.
  if (!reached_finish) portal_logout(client, *token);
  return enrolled;
}

}  // namespace wendrel
