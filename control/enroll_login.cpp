/*
 * Enrols this computer by portal e-mail and password, taking the e-mail, agent name and mode from
 * the given details or from prompts, and always prompting for the password. It then posts the
 * login request in a loop, reacting to each refusal: it moves to the next queued key on a retry
 * code, asks for a two-factor code, or lets the person choose among the offered databases. The
 * loop ends when an answer carries an `agent_id`, which `finish_enrolment` turns into the written
 * binding. `prepare_enrolment` and `candidate_keys` run before any prompt, so a failure there asks
 * nothing.
 */
#include "control/enroll_login.hpp"

#include <charconv>
#include <utility>

#include "control/candidate_keys.hpp"
#include "support/text.hpp"

namespace wendrel {
namespace {

// Accepts an unsigned number, a non-negative signed one, or a text of digits with one optional
// leading "+". Example: "+42" gives 42, while -1, "4a", "" and "+" give none.
std::optional<std::uint64_t> offer_id(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // Only one "+" is removed, so "++1" then fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // With the digits already checked, only overflow can fail here: "18446744073709551616" is one
  // past the largest 64-bit value and gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

Error kept_asking_error() {
  return Error("the portal kept asking for more input; giving up");
}

bool is_link_mode(std::string_view mode) {
  return mode == "self" || mode == "gateway";
}

Result<std::vector<DatabaseOffer>> parse_databases(const Json& databases) {
  std::vector<DatabaseOffer> offers;
  // A value that is not an array yields an empty list rather than an error.
  if (!databases.is_array()) return offers;
  for (const Json& element : databases) {
    std::optional<std::uint64_t> id;
    if (element.is_object()) {
      const auto it = element.find("id");
      if (it != element.end()) id = offer_id(*it);
    }
    // One element without a usable id fails the whole list, so the prompt is never shown a partial
    // list.
    if (!id) {
      return fail(Error("the portal sent a database without a usable id", ErrorKind::InvalidData));
    }
    DatabaseOffer offer;
    offer.id = *id;
    const auto label = element.find("label");
    // A missing or non-text label is shown as "?".
    offer.label = label != element.end() && label->is_string() ? label->get<std::string>() : "?";
    const auto owner = element.find("owner_email");
    if (owner != element.end() && owner->is_string()) {
      const std::string_view trimmed = trim_white_space(owner->get_ref<const std::string&>());
      // The owner is kept only when it is 1 to 320 characters after trimming; otherwise it stays
      // unset.
      if (!trimmed.empty() && trimmed.size() <= 320) offer.owner = std::string(trimmed);
    }
    offers.push_back(std::move(offer));
  }
  return offers;
}

Result<DatabaseOffer> choose_offered_database(const Json& body, Prompt& prompt,
                                              CandidateKeys& keys) {
  // `body.end()` serves as the not-found mark for a non-object body, so one comparison covers both
  // cases.
  const auto list = body.is_object() ? body.find("databases") : body.end();
  if (list == body.end() || !list->is_array() || list->empty()) {
    return fail(as_error(EnrollError::no_database()));
  }
  auto offers = parse_databases(*list);
  if (!offers) return std::move(offers).failure();
  auto index = prompt.choose_database(*offers);
  if (!index) return std::move(index).failure();
  // Guards against an index from the prompt that lies past the list.
  if (*index >= offers->size()) return fail(Error("no such database"));
  DatabaseOffer chosen = (*offers)[*index];
  // The choice is handed to the candidate keys before returning, ahead of the next request, which
  // is built from `keys->current`.
  if (auto set = set_candidate_database(keys, chosen.id); !set) return set.failure();
  return chosen;
}

Result<State> enroll_with_login(const PortalClient& client, const StateDir& state_dir,
                                Prompt& prompt, const LoginDetails& details, bool force,
                                const HostFacts& host, const ConfirmLink& confirm) {
  if (auto prepared = prepare_enrolment(state_dir); !prepared) return prepared.failure();
  auto keys = candidate_keys(state_dir, force, details.database_id);
  if (!keys) return std::move(keys).failure();

  std::string email;
  if (details.email) {
    email = *details.email;
  } else {
    auto asked = prompt.prompt("Portal e-mail: ");
    if (!asked) return std::move(asked).failure();
    email = std::move(*asked);
  }
  auto password = prompt.prompt_password("Portal password: ");
  if (!password) return std::move(password).failure();
  std::string name;
  if (details.name) {
    name = *details.name;
  } else {
    auto asked = prompt.prompt("Name of this agent [" + host.hostname + "]: ");
    if (!asked) return std::move(asked).failure();
    // An empty answer takes the hostname offered in brackets.
    name = asked->empty() ? host.hostname : std::move(*asked);
  }
  std::string mode;
  if (details.mode) {
    mode = *details.mode;
  } else {
    auto chosen = prompt.choose("Mode [1-2]: ",
                                {"self: this machine only", "gateway: a gateway into my network"});
    if (!chosen) return std::move(chosen).failure();
    // Index 0 means "self"; any other index means "gateway".
    mode = *chosen == 0 ? "self" : "gateway";
  }
  // Modes from the prompt always pass; this check catches a mode given in the details.
  if (!is_link_mode(mode)) return fail(Error("mode must be \"self\" or \"gateway\""));

  std::optional<std::uint64_t> database_id = details.database_id;
  std::optional<SecretString> second_factor;
  std::optional<std::string> chosen_label;
  // The counter rises only after an answer that did not enrol, so at most `kLoginAttempts`
  // requests are sent.
  for (int attempt = 0;;) {
    if (attempt >= kLoginAttempts) return fail(kept_asking_error());
    // The offered key is read anew on each turn because `next_candidate` may move `keys->current`.
    const SigningKeyPair& offered = *keys->current;
    Json body = device_facts(offered, host);
    body["email"] = email;
    body["password"] = std::string(password->expose());
    body["name"] = name;
    body["mode"] = mode;
    if (mode == "gateway") body["allow"] = details.allow;
    if (second_factor) body["code"] = std::string(second_factor->expose());
    if (database_id) body["database_id"] = *database_id;
    auto answer = portal_post(client, kEnrollLoginPath, body);
    // The password and code are wiped right after the post, whether it reached the portal or not.
    wipe_members(body, {"password", "code"});
    if (!answer) return fail(as_error(EnrollError::unreachable(answer.error().display())));

    // A 2xx answer without an "agent_id" does not count as enrolled and falls through to the
    // refusal handling.
    const bool enrolled = answer->status >= 200 && answer->status <= 299 &&
                          answer->body.is_object() && answer->body.contains("agent_id");
    if (enrolled) {
      return finish_enrolment(state_dir, client.base(), offered, answer->body, chosen_label,
                              confirm);
    }
    ++attempt;
    // A retry code switches keys only for a queued key; otherwise the answer is handled like any
    // other refusal.
    if (keys->from_queue && is_retry_code(*answer)) {
      if (auto next = next_candidate(*keys); !next) return next.failure();
      continue;
    }
    const std::optional<std::string> code = portal_error_code(*answer);
    // A second "two_factor_required" after a code was already sent means that code was not taken.
    if (code == "two_factor_required") {
      if (second_factor) return fail(as_error(EnrollError::second_factor_rejected()));
      auto typed = prompt.two_factor_code(false);
      if (!typed) return std::move(typed).failure();
      second_factor = std::move(*typed);
    } else if (code == "invalid_two_factor_code" && second_factor) {
      auto typed = prompt.two_factor_code(true);
      if (!typed) return std::move(typed).failure();
      second_factor = std::move(*typed);
    } else if (code == "choose_database") {
      auto chosen = choose_offered_database(answer->body, prompt, *keys);
      if (!chosen) return std::move(chosen).failure();
      database_id = chosen->id;
      chosen_label = std::move(chosen->label);
    } else {
      // Every other answer, including an unknown or missing error code, ends the flow as a refusal
      // during sign-in.
      return fail(as_error(portal_refusal(*answer, kDuringSignIn)));
    }
  }
}

}  // namespace wendrel
