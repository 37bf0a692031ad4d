// The dev portal's accounts: sign-in with an optional second factor, enrolment by account and
// by bearer token, the browser sign-in's code exchange, and removal by an owner or
// administrator of a database or by the agent's own signed notice.
#include <algorithm>
#include <array>
#include <utility>

#include "core/paseto.hpp"
#include "support/base64url.hpp"
#include "support/clock.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "tools/dev_portal_answers.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel::dev {
namespace {

using detail::is_enrollable_key;
using detail::json_answer;
using detail::refusal;

// Returns 24 random bytes as base64url text, which is exactly 32 characters with no padding (24 ×
// 4 / 3 = 32). Session tokens and browser sign-in codes both come from here.
std::string random_token() {
  std::array<std::uint8_t, 24> bytes{};
  random_bytes(bytes);
  return encode_base64url(bytes);
}

// Returns a pointer into `body` for a string member. It returns null when `body` is not an object,
// the member is absent, or the member holds another JSON type, so callers need no separate shape
// check. The pointer is only good while `body` lives.
const std::string* text_member(const Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(std::string(name));
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Shorthand for a 400 refusal with code "invalid_request"; `what` names the members or shape the
// request was expected to have.
DevAnswer invalid_request(std::string_view what) {
  return refusal(400, "invalid_request", what);
}

// Builds {"session":{"access_token":…,"email":…}} with status 200. Both password sign-in and the
// code exchange use it, so a client reads one session shape either way.
DevAnswer session_answer(const std::string& token, const std::string& email) {
  OrderedJson session = OrderedJson::object();
  session["access_token"] = token;
  session["email"] = email;
  OrderedJson body = OrderedJson::object();
  body["session"] = std::move(session);
  return json_answer(200, body);
}

// Linear search over the list, so duplicate ids in it change nothing.
bool holds(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_loopback_redirect(std::string_view uri) {
  for (const std::string_view prefix :
       {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (uri.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

}  // namespace

// Maps a fresh random token to the e-mail in sessions_. The caller must already hold mutex_, as
// login and oauth_exchange do.
std::string DevPortal::new_session(const std::string& email) {
  std::string token = random_token();
  sessions_[token] = email;
  return token;
}

// On failure returns the refusal to send. On success returns nullopt and points `account` into
// accounts_; that pointer is valid only while mutex_ stays held and accounts_ is not changed. An
// unknown e-mail and a wrong password give the same 401.
std::optional<DevAnswer> DevPortal::check_sign_in(const Json& body, const DevAccount*& account) {
  const std::string* email = text_member(body, "email");
  const std::string* password = text_member(body, "password");
  if (email == nullptr || password == nullptr) return invalid_request("email and password");
  const auto it = accounts_.find(*email);
  if (it == accounts_.end() || it->second.password != *password) {
    return refusal(401, "invalid_credentials", "wrong e-mail or password");
  }
  const DevAccount& found = it->second;
  // With a second factor set, a missing code asks for one. A wrong code answers
  // invalid_two_factor_code, unless two_factor_again is set; then it asks again exactly as if no
  // code had been sent.
  if (found.two_factor) {
    const std::string* code = text_member(body, "code");
    if (code == nullptr) {
      return refusal(401, "two_factor_required", "enter the code of your second factor");
    }
    if (*code != *found.two_factor) {
      if (found.two_factor_again) {
        return refusal(401, "two_factor_required", "enter the code of your second factor");
      }
      return refusal(401, "invalid_two_factor_code", "that code is not right");
    }
  }
  // `account` is written only on success, so on any refusal it keeps the null the caller set.
  account = &found;
  return std::nullopt;
}

// Resolves a bearer token to its account through sessions_. A session whose e-mail no longer has
// an account is refused with the same 401 as an unknown token.
std::optional<DevAnswer> DevPortal::check_token(std::string_view token,
                                                const DevAccount*& account) {
  const auto session = sessions_.find(token);
  // The emptiness check makes a missing Authorization header, which `bearer` in mount turns into
  // "", always refuse.
  if (token.empty() || session == sessions_.end()) {
    return refusal(401, "invalid_token", "sign in first");
  }
  const auto it = accounts_.find(session->second);
  if (it == accounts_.end()) return refusal(401, "invalid_token", "sign in first");
  account = &it->second;
  return std::nullopt;
}

DevAnswer DevPortal::login(std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Any JSON is accepted here; a non-object body fails inside check_sign_in, because text_member
  // returns null for it.
  auto body = parse_json(text);
  if (!body) return invalid_request("the body is not JSON");
  const DevAccount* account = nullptr;
  if (auto refused = check_sign_in(*body, account)) return *refused;
  return session_answer(new_session(account->email), account->email);
}

// Needs a live session, like check_token, but does not require the account to still exist.
DevAnswer DevPortal::logout(std::string_view token) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto session = sessions_.find(token);
  if (token.empty() || session == sessions_.end()) {
    return refusal(401, "invalid_token", "sign in first");
  }
  // The e-mail is copied into the event before the erase, because `session` is invalid afterwards.
  events_.push_back(OrderedJson{{"what", "logout"}, {"email", session->second}});
  sessions_.erase(session);
  return json_answer(200, OrderedJson::object());
}

// Enrols a key on behalf of a signed-in account; the caller holds mutex_. It validates the texts,
// the key and the mode, and reads the optional allow list. It then picks a database the account
// may use, checks that database's agent limit, and hands a CodeOrder to register_key, which writes
// the store and builds the 200 reply.
DevAnswer DevPortal::enrol_for(const DevAccount& account, const Json& body) {
  const std::string* key = text_member(body, "public_key_hex");
  const std::string* hostname = text_member(body, "hostname");
  const std::string* name = text_member(body, "name");
  const std::string* mode = text_member(body, "mode");
  if (key == nullptr || hostname == nullptr || name == nullptr || mode == nullptr) {
    return invalid_request("public_key_hex, hostname, name and mode are texts");
  }
  if (!is_enrollable_key(*key)) {
    return refusal(400, "invalid_public_key", "public_key_hex is not an Ed25519 public key");
  }
  if (*mode != "self" && *mode != "gateway") return invalid_request("mode is self or gateway");
  std::vector<std::string> allow;
  if (const auto it = body.find("allow"); it != body.end()) {
    auto list = text_list(*it, "allow");
    if (!list) return invalid_request(list.error().display());
    allow = std::move(*list);
  }
  // Only databases the account lists that also exist in databases_ count as usable. An id on the
  // account that was never put is silently skipped.
  std::vector<std::uint64_t> usable;
  for (const std::uint64_t id : account.databases) {
    if (databases_.contains(id)) usable.push_back(id);
  }
  std::optional<std::uint64_t> database_id;
  // An explicit database_id must be usable, or the answer is 403. With no id and exactly one
  // usable database, that one is picked. Otherwise the answer is 409 listing the choices; an
  // account with no usable database also gets 409, with an empty "databases" list.
  if (const auto it = body.find("database_id"); it != body.end()) {
    auto id = json_unsigned(*it, UINT64_MAX, "database_id");
    if (!id) return invalid_request(id.error().display());
    if (!holds(usable, *id)) {
      return refusal(403, "forbidden_database", "this account may not enrol agents there");
    }
    database_id = *id;
  } else if (usable.size() == 1) {
    database_id = usable.front();
  } else {
    OrderedJson offers = OrderedJson::array();
    for (const std::uint64_t id : usable) {
      const DevDatabase& database = databases_.at(id);
      offers.push_back(
          OrderedJson{{"id", id}, {"label", database.name}, {"owner_email", database.owner_email}});
    }
    OrderedJson answer = OrderedJson::object();
    answer["error"] = "choose_database";
    answer["message"] = "choose the database to link this computer to";
    answer["databases"] = std::move(offers);
    return json_answer(409, answer);
  }
  const DevDatabase& database = databases_.at(*database_id);
  // Counts live agents of this database other than this key. A key that is already enrolled can
  // therefore re-enrol at the limit. With agent_limit 2 and agents A and B live, A may enrol again
  // but a new key C is refused. A limit of 0 refuses every key.
  if (database.agent_limit) {
    std::uint64_t count = 0;
    for (const DevAgent& agent : store_.agents()) {
      if (agent.database_id == database.id && !agent.revoked && agent.agent_id != *key) ++count;
    }
    if (count >= *database.agent_limit) {
      return refusal(403, "agent_limit", "this database holds its most agents already");
    }
  }
  CodeOrder order;
  order.database_id = database.id;
  order.database_name = database.name;
  order.name = *name;
  order.mode = *mode;
  // The allow list only reaches gateway agents; a "self" agent enrols with an empty list even if
  // one was sent.
  if (*mode == "gateway") order.allow = std::move(allow);
  // The order's ttl, relay_urls and other unset members keep CodeOrder's defaults.
  return register_key(*key, *hostname, order);
}

// Signs in and enrols in one request. The log line is written only after sign-in succeeds, and it
// carries the final status of the enrolment.
DevAnswer DevPortal::enroll_login(std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto body = parse_json(text);
  if (!body || !body->is_object()) return invalid_request("the body is not a JSON object");
  const DevAccount* account = nullptr;
  if (auto refused = check_sign_in(*body, account)) return *refused;
  DevAnswer answer = enrol_for(*account, *body);
  if (log_)
    log_("enroll-login email=" + account->email + " status=" + std::to_string(answer.status));
  return answer;
}

DevAnswer DevPortal::enroll_token(std::string_view token, std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  const DevAccount* account = nullptr;
  // The token is checked before the body is parsed, so a bad token answers 401 even when the body
  // is malformed.
  if (auto refused = check_token(token, account)) return *refused;
  auto body = parse_json(text);
  if (!body || !body->is_object()) return invalid_request("the body is not a JSON object");
  return enrol_for(*account, *body);
}

// Starts the browser sign-in. It checks the provider, the loopback callback and the challenge,
// then stores a one-use code bound to the e-mail and the challenge. The answer is a 302 whose body
// is the callback URL carrying that code and `state`; mount turns it into a redirect.
DevAnswer DevPortal::desktop_start(std::string_view provider, std::string_view callback,
                                   std::string_view challenge, std::string_view state,
                                   std::string_view account) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (provider.empty()) return invalid_request("no provider");
  if (!is_loopback_redirect(callback)) {
    return invalid_request("callback must be a loopback address");
  }
  if (challenge.empty()) return invalid_request("challenge is required");
  std::string email(account);
  // With no account given, the first account in accounts_ order that administers database 1 is
  // used. If none does, `email` stays empty and the lookup below answers 404.
  if (email.empty()) {
    // The demo account: the one that owns database 1.
    for (const auto& [address, known] : accounts_) {
      if (holds(known.admin_of, 1)) {
        email = address;
        break;
      }
    }
  }
  if (!accounts_.contains(email)) return refusal(404, "unknown_account", "no such account");
  std::string code = random_token();
  oauth_codes_[code] = OauthCode{email, std::string(challenge), false};
  std::string location(callback);
  location += (location.find('?') == std::string::npos ? '?' : '&');
  location += "code=" + code + "&state=" + std::string(state);
  return DevAnswer{302, "text/plain", location};
}

// Completes the browser sign-in. The verifier's SHA-256, base64url-encoded, must equal the
// challenge stored by desktop_start. The code is then marked used rather than erased, so any later
// exchange of the same code answers invalid_grant.
DevAnswer DevPortal::oauth_exchange(std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto body = parse_json(text);
  if (!body) return invalid_request("the body is not JSON");
  const std::string* code = text_member(*body, "code");
  const std::string* verifier = text_member(*body, "code_verifier");
  if (code == nullptr || verifier == nullptr) return invalid_request("code and code_verifier");
  const auto it = oauth_codes_.find(*code);
  // An unknown code, a used code and a wrong verifier all give the same 400.
  if (it == oauth_codes_.end() || it->second.used ||
      encode_base64url(sha256(text_bytes(*verifier))) != it->second.challenge) {
    return refusal(400, "invalid_grant", "the sign-in code is not valid");
  }
  it->second.used = true;
  return session_answer(new_session(it->second.email), it->second.email);
}

// Lists every agent stored for the database, revoked ones included, to an account whose admin_of
// holds it. Being a plain member through `databases` is not enough. A missing database answers 404
// before the permission check.
DevAnswer DevPortal::database_agents(std::string_view token, std::uint64_t database_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  const DevAccount* account = nullptr;
  if (auto refused = check_token(token, account)) return *refused;
  if (!databases_.contains(database_id)) return refusal(404, "not_found", "no such database");
  if (!holds(account->admin_of, database_id)) {
    return refusal(403, "forbidden", "only owners and administrators see its agents");
  }
  OrderedJson agents = OrderedJson::array();
  for (const DevAgent& agent : store_.agents()) {
    if (agent.database_id != database_id) continue;
    agents.push_back(
        OrderedJson{{"id", agent.agent_id}, {"name", agent.name}, {"mode", agent.mode}});
  }
  return json_answer(200, OrderedJson{{"agents", std::move(agents)}});
}

// Removes an agent from the store. The caller must administer the database, and the agent must
// belong to that database; an agent of another database answers 404, as if absent. The event
// records which account did it.
DevAnswer DevPortal::delete_agent(std::string_view token, std::uint64_t database_id,
                                  std::string_view agent_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  const DevAccount* account = nullptr;
  if (auto refused = check_token(token, account)) return *refused;
  if (!databases_.contains(database_id)) return refusal(404, "not_found", "no such database");
  if (!holds(account->admin_of, database_id)) {
    return refusal(403, "forbidden", "only owners and administrators delete its agents");
  }
  const auto agent = store_.agent(agent_id);
  if (!agent || agent->database_id != database_id) {
    return refusal(404, "not_found", "no such agent in this database");
  }
  if (auto erased = store_.erase(agent_id); !erased) {
    return refusal(500, "internal", erased.error().display());
  }
  events_.push_back(OrderedJson{
      {"what", "delete"}, {"agent_id", std::string(agent_id)}, {"email", account->email}});
  return json_answer(200, OrderedJson{{"deleted", true}});
}

// Lets an agent remove itself without an account. Its id is its public key in hex, so the notice
// is checked against the key the id itself names. The signed text is "wendrel-unlink|<id>|<ts>",
// with ts as an unsigned JSON number written in decimal.
DevAnswer DevPortal::unlink(std::string_view text) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto body = parse_json(text);
  if (!body) return invalid_request("the body is not JSON");
  const std::string* agent_id = text_member(*body, "agent_id");
  const std::string* sig = text_member(*body, "sig");
  // Only an object body is searched; for any other JSON value `ts` becomes end() and the request
  // is refused below.
  const auto ts = body->is_object() ? body->find("ts") : body->end();
  if (agent_id == nullptr || sig == nullptr || ts == body->end() || !ts->is_number_unsigned()) {
    return invalid_request("agent_id, sig and ts");
  }
  const auto agent = store_.agent(*agent_id);
  if (!agent) return refusal(404, "unknown_agent", "this agent is not enrolled");
  // A stored agent id that does not decode as hex, or a sig that is not 64 bytes, fails the same
  // 401 as a bad signature.
  const auto key = decode_hex(*agent_id);
  const auto signature = decode_hex_bytes(*sig);
  const std::string signed_text =
      "wendrel-unlink|" + *agent_id + "|" + std::to_string(ts->get<std::uint64_t>());
  if (!key || !signature || signature->size() != 64 ||
      !ed25519_verify(*key, text_bytes(signed_text), *signature)) {
    return refusal(401, "invalid_signature", "the removal notice's signature does not verify");
  }
  if (auto erased = store_.erase(*agent_id); !erased) {
    return refusal(500, "internal", erased.error().display());
  }
  events_.push_back(OrderedJson{{"what", "unlink"}, {"agent_id", *agent_id}});
  return json_answer(200, OrderedJson{{"removed", true}});
}

// Builds a whole account from the body and replaces any account with the same e-mail. Members that
// are absent take DevAccount's defaults; nothing is merged with the old entry. Parsing and
// validation run before mutex_ is taken, so a rejected body changes nothing.
Result<DevAccount> DevPortal::put_account(const Json& body) {
  if (!body.is_object()) return fail(Error("an account is a JSON object", ErrorKind::InvalidInput));
  DevAccount account;
  for (const auto& [member, value] : body.items()) {
    if (member == "email" || member == "password") {
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      (member == "email" ? account.email : account.password) = std::move(*text);
    } else if (member == "two_factor") {
      // A null two_factor leaves the member unset, so the account signs in without a second
      // factor.
      if (value.is_null()) continue;
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      account.two_factor = std::move(*text);
    } else if (member == "two_factor_again") {
      auto flag = json_boolean(value, member);
      if (!flag) return std::move(flag).failure();
      account.two_factor_again = *flag;
    } else if (member == "databases" || member == "admin_of") {
      // Every element must be an unsigned JSON number; the first bad element fails the whole
      // account.
      if (!value.is_array())
        return fail(Error(member + " is a list of ids", ErrorKind::InvalidInput));
      std::vector<std::uint64_t> ids;
      for (const Json& id : value) {
        auto n = json_unsigned(id, UINT64_MAX, member);
        if (!n) return std::move(n).failure();
        ids.push_back(*n);
      }
      (member == "databases" ? account.databases : account.admin_of) = std::move(ids);
    } else {
      return fail(Error("unknown member `" + member + "`", ErrorKind::InvalidInput));
    }
  }
  // Only the e-mail is required; an absent password stays at DevAccount's default.
  if (account.email.empty())
    return fail(Error("an account needs an e-mail", ErrorKind::InvalidInput));
  std::lock_guard<std::mutex> hold(mutex_);
  accounts_[account.email] = account;
  return account;
}

// Builds a database from the body and replaces any entry with the same id. Absent members,
// including the id itself, keep DevDatabase's defaults. An absent agent_limit means no limit in
// enrol_for.
Result<DevDatabase> DevPortal::put_database(const Json& body) {
  if (!body.is_object()) return fail(Error("a database is a JSON object", ErrorKind::InvalidInput));
  DevDatabase database;
  for (const auto& [member, value] : body.items()) {
    if (member == "id" || member == "agent_limit") {
      auto n = json_unsigned(value, UINT64_MAX, member);
      if (!n) return std::move(n).failure();
      if (member == "id")
        database.id = *n;
      else
        database.agent_limit = *n;
    } else if (member == "name" || member == "owner_email") {
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      (member == "name" ? database.name : database.owner_email) = std::move(*text);
    } else {
      return fail(Error("unknown member `" + member + "`", ErrorKind::InvalidInput));
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  databases_[database.id] = database;
  return database;
}

// Returns nullopt both for an unknown e-mail and for an account without a second factor; the
// /dev/two-factor route reports both as 404.
std::optional<std::string> DevPortal::two_factor_code(std::string_view email) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.two_factor;
}

// Returns a copy taken under the lock, so callers can walk it while events keep arriving.
std::vector<OrderedJson> DevPortal::events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

}  // namespace wendrel::dev
