// Enrolment: the portal registers the public key of a binding key of this computer as an agent
// in one of its databases and answers with the binding's settings; only then is the binding
// folder (`agent.key`, `state.json`) written.
//
// Here: what every enrolment flow shares (the preparation of the state folder, the device facts
// of a request, the refusal read from an answer, the portal's answer and `finish_enrolment`) and
// the flow by one-time code. The flows run synchronously and block on each portal request.
//
// Log target `wendrel_agent::enroll`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/enroll_error.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/portal_client.hpp"
#include "runtime/state_dir.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/result.hpp"
#include "support/text.hpp"

namespace wendrel {

inline constexpr std::string_view kEnrollLogTarget = "wendrel_agent::enroll";
inline constexpr std::string_view kEnrollPath = "/api/link/enroll";
// The context of an answer that does not read as the enrolment's record.
inline constexpr std::string_view kIncompleteAnswer = "the portal's enrolment answer is incomplete";
// The context of every failure after the portal accepted a one-time code: the portal has used it
// up, so trying again needs a new one.
inline constexpr std::string_view kCodeSpent =
    "the portal accepted the one-time code, which cannot be used again: get a new code in the "
    "portal (Users & access, Agents, Add agent) and enrol again";

// What the link about to be written looks like, shown to the confirmation before anything is
// written.
struct LinkDescription {
  std::string name;                         // the portal's agent name
  std::string mode;                         // the portal's mode
  std::optional<std::string> chosen_label;  // the database the person chose in this conversation
  std::optional<std::string> replaces;      // the name of the binding the new one replaces
  std::uint64_t database_id = 0;
  std::size_t allow_count = 0;  // allow-list entries of the portal's answer

  friend bool operator==(const LinkDescription&, const LinkDescription&) = default;
};

// Answers whether the described link may be written; its context is whatever it captures.
using ConfirmLink = std::function<bool(const LinkDescription&)>;

// The confirmation that says yes without looking.
bool confirm_always(const LinkDescription& link);

// The portal's answer to a successful enrolment request.
struct EnrollReply {
  std::string agent_id;
  std::uint64_t database_id = 0;
  std::string name;
  std::string mode;
  std::optional<std::string> database_name;
  std::vector<std::string> allow;
  std::vector<SigningKey> signing_keys;
  std::vector<std::string> relay_urls;

  friend bool operator==(const EnrollReply&, const EnrollReply&) = default;
};

// Reads an answer body: an object (other members skipped) with the texts "agent_id", "name" and
// "mode", "database_id" as a JSON integer or a decimal text (white space around it and a leading
// "+" allowed; `read_n`), "database_name" a text or null, and "allow", "relay_urls" (texts) and
// "signing_keys" (`signing_keys_from_value`) as arrays that may be left out. Errors: the reader's
// message, with no context.
Result<EnrollReply> read_enroll_reply(const Json& body);

// Makes the state folder safe to hold secrets (`secure_state_dir`) and moves the single link of
// an older version into its binding folder (`migrate_legacy_link`, logged "the single link of an
// older version moved into its binding" with the field `binding`). Errors: theirs.
Result<void> prepare_enrolment(const StateDir& state_dir);

// The lower-case hexadecimal text of the key's public key: the agent id it stands for.
std::string key_hex(const SigningKeyPair& key);

// The object every enrolment request body starts with: "public_key_hex", "hostname", "os",
// "version".
Json device_facts(const SigningKeyPair& key, const HostFacts& host);

// Overwrites the named text members of a request body with zeros once it was sent (passwords,
// codes, verifiers); other members and missing names are left alone.
void wipe_members(Json& body, std::initializer_list<std::string_view> names);

// The refusal in an answer: code its "error" text, message its "message" text (each empty when
// not a text); when both are empty, "http_{status}" and "HTTP {status}".
EnrollError portal_refusal(const PortalAnswer& answer, std::string_view during);

// A refusal of a removal step: code "remove_forbidden", during "removal".
EnrollError remove_forbidden_error(std::string message);

// Checks the portal's answer `body` to an enrolment that offered `key` and writes the binding:
// replaces every other binding folder of the answer's database, never makes a binding beyond
// the limit, never overwrites the binding of another database. Nothing is written before
// `confirm` said yes. Returns the `State` written. Errors, nothing written:
// "the portal's enrolment answer is incomplete" (cause: the reader's message);
// "the portal enrolled a different key than ours; refusing to continue";
// "the portal linked the key of database {old} to database {new}; refusing to replace that
// link"; `TooManyLinks`; `Declined`; the errors of reading the links folder and of
// `secure_state_dir`, `ensure_binding_dir`. Errors after writing began: "write agent.key",
// "write state.json"; a binding folder this call made is removed again, and one that was there
// keeps no temporary file. A replaced folder that cannot be removed is logged as a warning.
// `confirm` must hold a function.
Result<State> finish_enrolment(const StateDir& state_dir, std::string_view portal_url,
                               const SigningKeyPair& key, const Json& body,
                               const std::optional<std::string>& chosen_label,
                               const ConfirmLink& confirm);

// The enrolment by one-time code: offers the candidate keys in turn (a queued key refused with
// "agent_revoked" or "conflict" moves to the next) with the code trimmed, and finishes with the
// first accepted answer. Errors: those of `prepare_enrolment` and `candidate_keys`,
// `Unreachable`, `Refused` (during "enrolment"), `TooManyLinks`, those of `finish_enrolment`. Every
// error after the portal accepted the code (an answer that is not JSON, one `finish_enrolment`
// refuses, a failed write) has the context `kCodeSpent`.
Result<State> enroll_with_code(const PortalClient& client, const StateDir& state_dir,
                               std::string_view code, bool force, const HostFacts& host,
                               const ConfirmLink& confirm);

}  // namespace wendrel
