/*
 * Links this machine to a portal database. enroll_with_code prepares the state folder, offers
 * candidate keys to the portal one after another, and on a 2xx answer hands the body to
 * finish_enrolment. finish_enrolment parses it with read_enroll_reply, checks that the portal
 * enrolled our key and that the key's folder is not bound to another database, collects other
 * folders of the same database to replace, enforces the binding limit and asks `confirm`. Only
 * then does it write agent.key and state.json, and it removes the replaced folders last. The other
 * helpers build request bodies and turn portal refusals into EnrollError values.
 */
#include "control/enroll.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "control/candidate_keys.hpp"
#include "platform/path_text.hpp"
#include "runtime/atomic_write.hpp"
#include "runtime/bindings.hpp"
#include "runtime/heartbeat.hpp"
#include "runtime/log.hpp"
#include "support/hex.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

// Created once, on first use, and shared by every later call.
const std::shared_ptr<spdlog::logger>& enroll_log() {
  static const auto logger = log::logger(kEnrollLogTarget);
  return logger;
}

Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::InvalidData);
}

// --- the portal's answer ---------------------------------------------------------------------

const RecordShape& reply_shape() {
  // The field names Record::open is given for the reply; read_enroll_reply reads each of them.
  static const RecordShape shape{{"agent_id", "database_id", "name", "mode", "database_name",
                                  "allow", "signing_keys", "relay_urls"}};
  return shape;
}

// An array of texts that may be left out.
Result<std::vector<std::string>> optional_texts(const Record& record, std::string_view field,
                                                std::size_t limit) {
  std::vector<std::string> texts;
  const Json* value = record.find(field);
  // A missing field is no error: it gives an empty list.
  if (value == nullptr) return texts;
  if (!value->is_array()) {
    return fail(invalid("invalid type: " + json_type_text(*value) + ", expected a sequence for " +
                        "field `" + std::string(field) + "`"));
  }
  // The element count is checked against `limit` before any element is read.
  if (auto checked = check_length(*value, field, limit); !checked) return checked.failure();
  for (const Json& element : *value) {
    auto text = json_text(element, field);
    if (!text) return std::move(text).failure();
    texts.push_back(std::move(*text));
  }
  return texts;
}

// --- the folders the new binding replaces ------------------------------------------------------

// A file that cannot be read counts as absent here.
std::optional<State> state_or_none(const std::filesystem::path& dir) {
  auto state = read_state(dir);
  // A read error and an absent state both give none.
  return state ? std::move(*state) : std::nullopt;
}

// Another binding folder of the answer's database: its name and its `state.json`, if it reads.
struct Replaced {
  std::string agent_id;
  std::filesystem::path dir;
  std::optional<State> state;
};

// The database a folder links: its `state.json`'s, else its `status.json`'s (left behind by a
// binding whose state was wiped after revocation).
std::optional<std::uint64_t> database_of(const std::filesystem::path& dir,
                                         const std::optional<State>& state) {
  // The state's database wins; status.json is consulted only when there is no readable state.
  if (state) return state->database_id;
  auto status = read_status(dir);
  if (!status || !*status) return std::nullopt;
  return (*status)->database_id;
}

Result<std::vector<Replaced>> replaced_folders(const StateDir& state_dir, std::string_view own_id,
                                               std::uint64_t database_id) {
  auto folders = read_links_folder(state_dir);
  if (!folders) return std::move(folders).failure();
  std::vector<Replaced> kept;
  for (const StateDir& folder : *folders) {
    std::string name = platform::file_name_text(folder.path);
    // The folder of the key being enrolled is never counted as replaced.
    if (name == own_id) continue;
    std::optional<State> state = state_or_none(folder.path);
    // A folder whose database is unknown compares unequal to any id, so it is neither replaced nor
    // removed.
    if (database_of(folder.path, state) != database_id) continue;
    kept.push_back(Replaced{std::move(name), folder.path, std::move(state)});
  }
  return kept;
}

// Whether writing the binding of `own_id` would leave more bindings than the runner serves:
// it is not one of them already and frees no place by replacing one.
Result<bool> beyond_limit(const StateDir& state_dir, std::string_view own_id,
                          const std::vector<Replaced>& replaced) {
  auto served = load_bindings(state_dir);
  if (!served) return std::move(served).failure();
  const auto is_served = [&served](std::string_view id) {
    return std::any_of(served->begin(), served->end(),
                       [id](const LoadedBinding& binding) { return binding.state.agent_id == id; });
  };
  // A binding already served, or one that takes a served binding's place, keeps the count
  // unchanged. With L as the limit and L bindings served, a new id replacing none is refused,
  // while one replacing a served folder goes through.
  if (is_served(own_id)) return false;
  for (const Replaced& folder : replaced) {
    if (is_served(folder.agent_id)) return false;
  }
  return served->size() >= kBindingLimit;
}

}  // namespace

// Accepts every link without asking; the console commands pass it as their ConfirmLink.
bool confirm_always(const LinkDescription& /*link*/) {
  return true;
}

Result<EnrollReply> read_enroll_reply(const Json& body) {
  auto opened = Record::open(body, reply_shape(), "struct EnrollReply");
  if (!opened) return std::move(opened).failure();
  const Record& r = *opened;
  EnrollReply reply;
  // These three are required texts; the first one missing or of the wrong type ends the read with
  // its error.
  for (auto [field, slot] : {std::pair{"agent_id", &reply.agent_id}, std::pair{"name", &reply.name},
                             std::pair{"mode", &reply.mode}}) {
    auto text = r.text(field);
    if (!text) return std::move(text).failure();
    *slot = std::move(*text);
  }
  auto database_id = r.required("database_id");
  if (!database_id) return std::move(database_id).failure();
  // The id is read with read_n, and its error is passed on unchanged.
  auto id = read_n(**database_id);
  if (!id) return std::move(id).failure();
  reply.database_id = *id;
  auto database_name = r.optional_text("database_name");
  if (!database_name) return std::move(database_name).failure();
  reply.database_name = std::move(*database_name);
  // Each list is bounded by its own limit; past it, the reply is refused.
  for (auto [field, slot, limit] : {std::tuple{"allow", &reply.allow, kMaxAllowEntries},
                                    std::tuple{"relay_urls", &reply.relay_urls, kMaxRelayUrls}}) {
    auto texts = optional_texts(r, field, limit);
    if (!texts) return std::move(texts).failure();
    *slot = std::move(*texts);
  }
  // Optional: when absent, the reply keeps its default signing keys.
  if (const Json* keys = r.find("signing_keys")) {
    auto list = signing_keys_from_value(*keys);
    if (!list) return std::move(list).failure();
    reply.signing_keys = std::move(*list);
  }
  return reply;
}

Result<void> prepare_enrolment(const StateDir& state_dir) {
  // The folder is secured before an older single link is moved into its binding folder, so the
  // move happens inside a secured folder.
  if (auto secured = secure_state_dir(state_dir); !secured) return secured;
  auto moved = migrate_legacy_link(state_dir);
  if (!moved) return std::move(moved).failure();
  // A moved link yields its id, which is only used to name the new folder in the log.
  if (*moved) {
    auto dir = binding_dir(state_dir, **moved);
    if (!dir) return std::move(dir).failure();
    log::info(enroll_log(), "the single link of an older version moved into its binding",
              {{"binding", platform::path_text(dir->path)}});
  }
  return {};
}

std::string key_hex(const SigningKeyPair& key) {
  return to_hex(key.public_key());
}

Json device_facts(const SigningKeyPair& key, const HostFacts& host) {
  Json facts = Json::object();
  // The portal must answer with this same hex as agent_id; finish_enrolment refuses anything else.
  facts["public_key_hex"] = key_hex(key);
  facts["hostname"] = host.hostname;
  facts["os"] = host.os;
  facts["version"] = host.version;
  return facts;
}

// Overwrites, in place, the bytes of each named member that is a string; missing members, other
// types and a non-object body are left as they are.
void wipe_members(Json& body, std::initializer_list<std::string_view> names) {
  if (!body.is_object()) return;
  for (const std::string_view name : names) {
    const auto it = body.find(std::string(name));
    if (it == body.end() || !it->is_string()) continue;
    auto& text = it->get_ref<std::string&>();
    wipe_memory(text.data(), text.size());
  }
}

EnrollError portal_refusal(const PortalAnswer& answer, std::string_view during) {
  std::string code = portal_error_code(answer).value_or("");
  std::string message;
  if (answer.body.is_object()) {
    auto it = answer.body.find("message");
    if (it != answer.body.end() && it->is_string()) message = it->get<std::string>();
  }
  // Falls back to the HTTP status when the body explains nothing: status 403 gives the code
  // "http_403" and the message "HTTP 403".
  if (code.empty() && message.empty()) {
    code = "http_" + std::to_string(answer.status);
    message = "HTTP " + std::to_string(answer.status);
  }
  return EnrollError::refused(std::move(code), std::move(message), during);
}

EnrollError remove_forbidden_error(std::string message) {
  return EnrollError::refused("remove_forbidden", std::move(message), kDuringRemoval);
}

Result<State> finish_enrolment(const StateDir& state_dir, std::string_view portal_url,
                               const SigningKeyPair& key, const Json& body,
                               const std::optional<std::string>& chosen_label,
                               const ConfirmLink& confirm) {
  auto read = read_enroll_reply(body);
  if (!read) {
    return fail(std::move(read).error().context(std::string(kIncompleteAnswer)));
  }
  EnrollReply reply = std::move(*read);
  // The agent id is the hex of the enrolled public key; any other id means the portal linked a key
  // that this machine does not hold.
  if (reply.agent_id != key_hex(key)) {
    return fail(Error("the portal enrolled a different key than ours; refusing to continue",
                      ErrorKind::InvalidData));
  }
  auto own = binding_dir(state_dir, reply.agent_id);
  if (!own) return std::move(own).failure();

  // The key is that of a binding of another database: writing would move that link away from
  // its database behind the person's back.
  const std::optional<State> own_state = state_or_none(own->path);
  if (own_state && own_state->database_id != reply.database_id) {
    return fail(Error("the portal linked the key of database " +
                          std::to_string(own_state->database_id) + " to database " +
                          std::to_string(reply.database_id) + "; refusing to replace that link",
                      ErrorKind::InvalidData));
  }

  auto replaced = replaced_folders(state_dir, reply.agent_id, reply.database_id);
  if (!replaced) return std::move(replaced).failure();
  auto too_many = beyond_limit(state_dir, reply.agent_id, *replaced);
  if (!too_many) return std::move(too_many).failure();
  if (*too_many) return fail(as_error(EnrollError::too_many_links()));

  LinkDescription link;
  link.name = reply.name;
  link.mode = reply.mode;
  link.chosen_label = chosen_label;
  // The name shown is that of the first replaced folder whose state reads; folders known only from
  // status.json give none.
  for (const Replaced& folder : *replaced) {
    if (folder.state) {
      link.replaces = folder.state->name;
      break;
    }
  }
  link.database_id = reply.database_id;
  link.allow_count = reply.allow.size();
  if (!confirm(link)) return fail(as_error(EnrollError::declined()));

  // Secured again after confirmation, just before the first write.
  if (auto secured = secure_state_dir(state_dir); !secured) return secured.failure();

  // Label order: the portal's database name, trimmed, then the label chosen during login, then the
  // one already in this key's state. A name of spaces alone trims to empty and falls through.
  std::optional<std::string> label;
  if (reply.database_name) {
    const std::string_view trimmed = trim_white_space(*reply.database_name);
    if (!trimmed.empty()) label = std::string(trimmed);
  }
  if (!label) label = chosen_label;
  if (!label && own_state) label = own_state->database_label;

  std::error_code look;
  // Recorded before ensure_binding_dir so undo can tell whether the folder was made by this call.
  const bool folder_existed = fs::exists(own->path, look);
  if (auto made = ensure_binding_dir(state_dir, own->path); !made) return made.failure();
  // A failed write leaves the binding as it was: a folder made here goes again, one that was there
  // keeps no temporary file.
  auto undo = [&] {
    if (!folder_existed) {
      (void)remove_binding_dir(state_dir, own->path.filename().string());
      return;
    }
    for (const fs::path& file : {agent_key_path(own->path), state_path(own->path)}) {
      std::error_code ignored;
      fs::remove(temporary_path(file), ignored);
    }
  };
  // The key is written before state.json; if either write fails, undo runs before returning.
  if (auto written =
          write_file_atomic(agent_key_path(own->path), key.seed().span(), FileKind::Secret);
      !written) {
    undo();
    return fail(std::move(written).error().context("write agent.key"));
  }

  State state;
  state.agent_id = std::move(reply.agent_id);
  state.database_id = reply.database_id;
  state.name = std::move(reply.name);
  state.mode = std::move(reply.mode);
  state.allow = std::move(reply.allow);
  state.signing_keys = std::move(reply.signing_keys);
  state.relay_urls = std::move(reply.relay_urls);
  state.portal_url = std::string(portal_url);
  state.database_label = std::move(label);
  if (auto written = write_state(own->path, state); !written) {
    undo();
    return written.failure();
  }

  // Replaced folders go only after the new binding is fully written; a failed removal is logged
  // and the enrolment still succeeds.
  for (const Replaced& folder : *replaced) {
    auto removed = remove_binding_dir(state_dir, folder.agent_id);
    if (!removed) {
      log::warn(enroll_log(),
                "the replaced binding could not be removed: " + removed.error().display(),
                {{"binding", platform::path_text(folder.dir)}});
    }
  }
  return state;
}

Result<State> enroll_with_code(const PortalClient& client, const StateDir& state_dir,
                               std::string_view code, bool force, const HostFacts& host,
                               const ConfirmLink& confirm) {
  if (auto prepared = prepare_enrolment(state_dir); !prepared) return prepared.failure();
  // With `force` the candidates come from candidate_keys' new-key path; `keys->current` is the key
  // offered first.
  auto keys = candidate_keys(state_dir, force, std::nullopt);
  if (!keys) return std::move(keys).failure();
  // Trimmed once, outside the loop, so every attempt sends the same code.
  const std::string trimmed(trim_white_space(code));
  for (;;) {
    const SigningKeyPair& offered = *keys->current;
    Json body = device_facts(offered, host);
    body["code"] = trimmed;
    auto answer = portal_post(client, kEnrollPath, body);
    // A failed request is reported as an unreachable portal, with the transport error's text.
    if (!answer) return fail(as_error(EnrollError::unreachable(answer.error().display())));
    if (answer->status >= 200 && answer->status <= 299) {
      // From here on the portal has taken the code: whatever fails now needs a new one.
      auto reply = answer_json(*answer);
      if (!reply) {
        return fail(std::move(reply)
                        .error()
                        .context(std::string(kIncompleteAnswer))
                        .context(std::string(kCodeSpent)));
      }
      auto finished =
          finish_enrolment(state_dir, client.base(), offered, **reply, std::nullopt, confirm);
      if (finished) return finished;
      return fail(std::move(finished).error().context(std::string(kCodeSpent)));
    }
    // Only a key taken from the queue whose answer is a retry code moves on to the next candidate;
    // any other non-2xx answer ends with the portal's refusal.
    if (!keys->from_queue || !is_retry_code(*answer)) {
      return fail(as_error(portal_refusal(*answer, kDuringEnrolment)));
    }
    // next_candidate moves `keys->current` on; its failure ends the loop.
    if (auto next = next_candidate(*keys); !next) return next.failure();
  }
}

}  // namespace wendrel
