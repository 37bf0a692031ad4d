/*
 * Serves the portal endpoints agents call: enrolment by one-time code and signed heartbeats, plus
 * the account routes whose handlers live beside it. With `admin`, it also serves loopback-only
 * /dev commands that set up accounts, databases, codes and agents, and that script how heartbeats
 * are answered. The DevPortal methods the routes call each take mutex_ themselves;
 * answer_heartbeat, answer_enroll, register_key and take_script run under their caller's lock. A
 * heartbeat first waits out any requested delay, is then parsed, answered by a matching script if
 * any, else checked against the store and its signature, and finally kept with its status in a
 * capped history that /dev/heartbeats reads.
 */
#include "tools/dev_portal_service.hpp"
#include "tools/dev_portal_answers.hpp"

#include <httplib.h>

#include <array>
#include <asio/ip/address.hpp>
#include <charconv>
#include <utility>

#include "control/enroll.hpp"
#include "core/paseto.hpp"
#include "core/pass_mint.hpp"
#include "runtime/heartbeat.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"

namespace wendrel::dev {

namespace detail {

// If write_json fails, the body falls back to the text "null" and the status is kept, so an answer
// never goes out with an empty body.
DevAnswer json_answer(int status, const OrderedJson& body) {
  auto text = write_json(body);
  return DevAnswer{status, "application/json", text ? *text : std::string("null")};
}

DevAnswer refusal(int status, std::string_view code, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = std::string(code);
  body["message"] = std::string(message);
  return json_answer(status, body);
}

// is_agent_id checks the text form first. The decoded 32 bytes must then also be a valid Ed25519
// key, so well-formed hex that is not a usable key is still refused.
bool is_enrollable_key(std::string_view hex) {
  if (!is_agent_id(hex)) return false;
  const auto key = decode_hex(hex);
  return key && ed25519_key_is_valid(*key);
}

}  // namespace detail

namespace {

using detail::is_enrollable_key;
using detail::json_answer;
using detail::refusal;

// The heartbeats kept for /dev/heartbeats; older ones are dropped.
constexpr std::size_t kKeptHeartbeats = 10000;

// The members a heartbeat body may carry, given to Record::open; answer_heartbeat then reads each
// of them by name.
const RecordShape& heartbeat_shape() {
  static const RecordShape shape{
      {"agent_id", "ts", "sig", "version", "os", "relay", "sessions_json"}};
  return shape;
}

// The text the agent signs, built here on its own from the rules, not from the agent's code.
std::string signed_text(const HeartbeatRecord& hb) {
  // Three forms. With neither optional member: "wendrel-hb|<id>|<ts>". With relay only:
  // "…|<relay>". With sessions: "…|<relay or empty>|<hex SHA-256 of sessions_json>". Sessions
  // without a relay therefore give two bars in a row: "wendrel-hb|<id>|<ts>||<digest>".
  std::string text = "wendrel-hb|" + hb.agent_id + "|" + std::to_string(hb.ts);
  if (hb.sessions_json) {
    const Sha256Digest digest = sha256(text_bytes(*hb.sessions_json));
    text += "|" + hb.relay.value_or("") + "|" + to_hex(digest);
  } else if (hb.relay) {
    text += "|" + *hb.relay;
  }
  return text;
}

// The agent id doubles as the public key. Any decode failure, or a signature that is not 64 bytes,
// is simply false.
bool verifies(const HeartbeatRecord& hb, std::string_view sig_hex) {
  const auto key = decode_hex(hb.agent_id);
  const auto sig = decode_hex_bytes(sig_hex);
  if (!key || !sig || sig->size() != 64) return false;
  return ed25519_verify(*key, text_bytes(signed_text(hb)), *sig);
}

// Any matches every heartbeat; Sessions and Relay match only heartbeats that carry that member.
bool applies(HeartbeatForm when, bool sessions, bool relay) {
  switch (when) {
    case HeartbeatForm::Any:
      return true;
    case HeartbeatForm::Sessions:
      return sessions;
    case HeartbeatForm::Relay:
      return relay;
  }
  // Reached only for a value outside the enum's three cases, which then matches nothing.
  return false;
}

// --- enrolment by one-time code --------------------------------------------------------------

constexpr std::string_view kCodeAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
// The alphabet has 32 characters, so each code character carries 5 bits and a code carries 26 × 5
// = 130 bits.
constexpr std::size_t kCodeLength = 26;

// The member order matters: answer_enroll reads the texts by position, as fields[0] = code, [1] =
// public key and [2] = hostname.
const RecordShape& enroll_shape() {
  static const RecordShape shape{{"code", "public_key_hex", "hostname", "os", "version"}};
  return shape;
}

// 26 characters of the code alphabet, 5 random bits each.
std::string fresh_code() {
  // `byte & 31` keeps the low five bits. Because 256 is a multiple of 32, every letter is equally
  // likely. For example, byte 200 = 6·32 + 8 maps to index 8, 'i'.
  std::array<std::uint8_t, kCodeLength> random{};
  random_bytes(random);
  std::string code;
  for (const std::uint8_t byte : random)
    code.push_back(kCodeAlphabet[byte & 31u]);
  return code;
}

// The code as the portal shows it: groups of five joined by "-".
std::string grouped(std::string_view code) {
  // A 26-character code becomes five groups of five plus one, with a '-' before every fifth
  // character: "abcde-fghij-klmno-pqrst-uvwxy-z", 31 characters. normalize_code undoes this on the
  // way back.
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 5 == 0) out.push_back('-');
    out.push_back(code[i]);
  }
  return out;
}

// --- HTTP helpers ----------------------------------------------------------------------------

void send(httplib::Response& res, const DevAnswer& answer) {
  // Carries the status, body and content type of a DevAnswer into the httplib response unchanged.
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

// Used by the /dev commands; unlike `refusal`, its body has only an "error" member holding the
// message.
void send_error(httplib::Response& res, int status, const std::string& message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = message;
  send(res, json_answer(status, body));
}

bool is_loopback(const std::string& address_text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(address_text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// from_chars rejects a sign, leading whitespace and values above UINT64_MAX; `ptr != end` rejects
// trailing text. "12" gives 12, while "12a", "-1" and "" give nullopt.
std::optional<std::uint64_t> number(const std::string& text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return n;
}

// The number in the query parameter `name`, or `fallback` when it is absent.
std::optional<std::uint64_t> number_param(const httplib::Request& req, const char* name,
                                          std::uint64_t fallback) {
  // An absent parameter gives the fallback; a present one that is not a number gives nullopt,
  // which the routes answer with 400.
  if (!req.has_param(name)) return fallback;
  return number(req.get_param_value(name));
}

std::optional<HeartbeatForm> form_param(const httplib::Request& req) {
  // An absent "when" means every heartbeat; an unknown value gives nullopt, which the routes
  // refuse.
  if (!req.has_param("when")) return HeartbeatForm::Any;
  const std::string when = req.get_param_value("when");
  if (when == "any") return HeartbeatForm::Any;
  if (when == "sessions") return HeartbeatForm::Sessions;
  if (when == "relay") return HeartbeatForm::Relay;
  return std::nullopt;
}

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Serves `handler` only to peers on a loopback address.
httplib::Server::Handler loopback_only(Handler handler) {
  // The peer address is checked on every request. A non-loopback peer gets 403 and the wrapped
  // handler never runs.
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (!is_loopback(req.remote_addr)) {
      send_error(res, 403, "the /dev commands answer only on loopback");
      return;
    }
    handler(req, res);
  };
}

}  // namespace

// Drops '-', spaces and the whitespace controls \t through \r, and lowercases only A–Z.
// "ABCDE-fghij k" becomes "abcdefghijk". Other characters are kept as they are, so they only fail
// to match a code.
std::string normalize_code(std::string_view code) {
  std::string out;
  for (const char c : code) {
    if (c == '-' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Members left out keep CodeOrder's defaults. A null name clears it, so register_key names the
// agent after its hostname. Any unknown member fails the whole order.
Result<CodeOrder> read_code_order(const Json& body) {
  if (!body.is_object())
    return fail(Error("a code order is a JSON object", ErrorKind::InvalidInput));
  CodeOrder order;
  for (const auto& [member, value] : body.items()) {
    if (member == "database_id" || member == "ttl") {
      auto n = json_unsigned(value, UINT64_MAX, member);
      if (!n) return std::move(n).failure();
      (member == "ttl" ? order.ttl : order.database_id) = *n;
    } else if (member == "database_name" || member == "mode") {
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      (member == "mode" ? order.mode : order.database_name) = std::move(*text);
    } else if (member == "name") {
      if (value.is_null()) {
        order.name.reset();
        continue;
      }
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      order.name = std::move(*text);
    } else if (member == "allow" || member == "relay_urls") {
      auto list = text_list(value, member);
      if (!list) return std::move(list).failure();
      (member == "allow" ? order.allow : order.relay_urls) = std::move(*list);
    } else {
      return fail(Error("unknown member `" + member + "`", ErrorKind::InvalidInput));
    }
  }
  return order;
}

// An absent relay or sessions_json is written as JSON null rather than being left out, so every
// record has the same members.
OrderedJson heartbeat_record_json(const HeartbeatRecord& record) {
  OrderedJson json = OrderedJson::object();
  json["seq"] = record.seq;
  json["received_at"] = record.received_at;
  json["agent_id"] = record.agent_id;
  json["ts"] = record.ts;
  json["relay"] = record.relay ? OrderedJson(*record.relay) : OrderedJson(nullptr);
  json["sessions_json"] =
      record.sessions_json ? OrderedJson(*record.sessions_json) : OrderedJson(nullptr);
  json["signature_ok"] = record.signature_ok;
  json["status"] = record.status;
  return json;
}

// Seeds one database owned by the demo e-mail, with DevDatabase's default id and name. The demo
// account is both a member and an administrator of it, so it can enrol and manage agents there
// from the start.
DevPortal::DevPortal(DevPortalStore store, DemoAccount demo) : store_(std::move(store)) {
  DevDatabase database;
  database.owner_email = demo.email;
  databases_[database.id] = database;
  DevAccount account;
  account.email = demo.email;
  account.password = demo.password;
  account.two_factor = demo.two_factor;
  account.databases = {database.id};
  account.admin_of = {database.id};
  accounts_[account.email] = account;
}

// stop wakes any heartbeat still waiting in hold_if_asked before the members go away.
DevPortal::~DevPortal() {
  stop();
}

// stopping_ is set under the lock so the predicate in hold_if_asked cannot miss it; notify_all
// runs after the lock is released.
void DevPortal::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

void DevPortal::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> hold(mutex_);
  log_ = std::move(log);
}

// Holds a heartbeat for the requested delay. A positive delay_count_ counts heartbeats down: after
// delay(500 ms, 2), the first two heartbeats each wait 500 ms and the second one clears the delay.
// A count of 0 delays every heartbeat until delay or reset changes it. wait_for releases mutex_
// while waiting, so other requests proceed, and stopping_ ends the wait early.
void DevPortal::hold_if_asked() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (delay_.count() <= 0) return;
  const auto hold = delay_;
  if (delay_count_ > 0 && --delay_count_ == 0) delay_ = std::chrono::milliseconds(0);
  stopping_cv_.wait_for(lock, hold, [this] { return stopping_; });
}

DevAnswer DevPortal::heartbeat(std::string_view body) {
  // Runs before mutex_ is taken here, because it takes and releases the lock itself and waits
  // without holding it.
  hold_if_asked();
  std::lock_guard<std::mutex> hold(mutex_);
  HeartbeatRecord record;
  // Every heartbeat, refused ones included, gets a sequence number and is kept with its status.
  // answer_heartbeat fills `record` as it reads, so a refusal still shows what was read.
  record.seq = next_seq_++;
  record.received_at = unix_now();
  DevAnswer answer = answer_heartbeat(body, record);
  record.status = answer.status;
  if (log_) {
    log_("heartbeat agent=" + (record.agent_id.empty() ? std::string("?") : record.agent_id) +
         " relay=" + record.relay.value_or("-") + " sessions=" +
         (record.sessions_json ? "yes" : "no") + " status=" + std::to_string(answer.status));
  }
  // Drops the oldest record once kKeptHeartbeats are held, so the history always holds the most
  // recent 10000.
  if (heartbeats_.size() >= kKeptHeartbeats) heartbeats_.erase(heartbeats_.begin());
  heartbeats_.push_back(std::move(record));
  return answer;
}

DevAnswer DevPortal::answer_heartbeat(std::string_view body, HeartbeatRecord& record) {
  auto parsed = parse_json(body);
  if (!parsed) return refusal(400, "invalid_request", "the body is not JSON");
  auto opened = Record::open(*parsed, heartbeat_shape(), "a heartbeat");
  if (!opened) return refusal(400, "invalid_request", opened.error().display());
  const Record& r = *opened;
  // Each member in turn; the first that does not read refuses the heartbeat.
  std::optional<Error> unreadable;
  // Turns each read into an optional and remembers only the first error. Every member is still
  // read, and the refusal names the first failure in the order listed below.
  const auto take = [&unreadable](auto result) {
    using Value = typename decltype(result)::value_type;
    if (!result) {
      if (!unreadable) unreadable = result.error();
      return std::optional<Value>();
    }
    return std::optional<Value>(std::move(*result));
  };
  auto agent_id = take(r.text("agent_id"));
  auto ts = take(r.u64("ts"));
  auto sig = take(r.text("sig"));
  // version and os are read only to check that they are texts; their values are not kept.
  take(r.text("version"));
  take(r.text("os"));
  auto relay = take(r.optional_text("relay"));
  auto sessions = take(r.optional_text("sessions_json"));
  if (unreadable) return refusal(400, "invalid_request", unreadable->display());
  record.agent_id = std::move(*agent_id);
  record.ts = *ts;
  record.relay = std::move(*relay);
  record.sessions_json = std::move(*sessions);
  // sessions_json must itself parse as a JSON array; its elements are not looked at here.
  if (record.sessions_json) {
    auto list = parse_json(*record.sessions_json);
    if (!list || !list->is_array()) {
      return refusal(400, "invalid_request", "sessions_json is not a JSON array");
    }
  }

  // Scripted answers come after parsing but before the store lookup and the signature check. They
  // apply even to unknown agents and bad signatures, and the record then keeps signature_ok false.
  if (auto scripted = take_script(record.sessions_json.has_value(), record.relay.has_value())) {
    return *scripted;
  }

  const auto agent = store_.agent(record.agent_id);
  if (!agent) return refusal(404, "unknown_agent", "this agent is not enrolled");
  if (!verifies(record, *sig)) {
    return refusal(401, "invalid_signature", "the heartbeat signature does not verify");
  }
  record.signature_ok = true;

  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["revoked"] = agent->revoked;
  // A revoked agent gets only "ok" and "revoked", with no keys or settings.
  if (agent->revoked) return json_answer(200, reply);
  reply["mode"] = agent->mode;
  reply["allow"] = agent->allow;
  OrderedJson keys = OrderedJson::array();
  // Signing keys stored on the agent replace the store's key; otherwise the reply carries only the
  // store's current key.
  if (agent->signing_keys) {
    for (const auto& key : *agent->signing_keys)
      keys.push_back(signing_key_json(key));
  } else {
    keys.push_back(signing_key_json(store_.signing_key()));
  }
  reply["signing_keys"] = std::move(keys);
  reply["relay_urls"] = agent->relay_urls;
  reply["name"] = agent->name;
  reply["database_name"] = agent->database_name;
  // The countdown moves only for heartbeats that carry sessions and get this far. Refused or
  // scripted ones leave it unchanged.
  if (record.sessions_json && reject_sessions_ > 0) {
    --reject_sessions_;
    reply["sessions"] = "rejected";
  }
  return json_answer(200, reply);
}

// Uses the first script in insertion order that matches this heartbeat. Its count drops by one,
// and the script is erased when the count reaches zero; the function returns right after, so the
// erased iterator is never used again.
std::optional<DevAnswer> DevPortal::take_script(bool sessions, bool relay) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (!applies(it->when, sessions, relay)) continue;
    DevAnswer answer = it->answer;
    if (--it->count == 0) scripts_.erase(it);
    return answer;
  }
  return std::nullopt;
}

// Draws until the code is not already in codes_. The expiry saturates instead of wrapping: with
// now = 1000 and ttl = UINT64_MAX, ttl > UINT64_MAX − 1000, so expires_at is UINT64_MAX. The code
// is returned in its grouped form.
IssuedCode DevPortal::issue_code(const CodeOrder& order) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string code = fresh_code();
  while (codes_.contains(code))
    code = fresh_code();
  const std::uint64_t now = unix_now();
  const std::uint64_t expires_at = order.ttl > UINT64_MAX - now ? UINT64_MAX : now + order.ttl;
  codes_.emplace(code, CodeEntry{order, expires_at, false});
  return IssuedCode{grouped(code), expires_at};
}

DevAnswer DevPortal::enroll(std::string_view body) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::string agent_id;
  DevAnswer answer = answer_enroll(body, agent_id);
  if (log_) {
    log_("enroll agent=" + (agent_id.empty() ? std::string("?") : agent_id) +
         " status=" + std::to_string(answer.status));
  }
  return answer;
}

// A malformed key is refused before the code is looked up. A code is marked used only when
// register_key answers 200, so a conflict or a failed store write leaves it usable. Expiry is
// inclusive: at now == expires_at the code is already expired.
DevAnswer DevPortal::answer_enroll(std::string_view body, std::string& agent_id) {
  auto parsed = parse_json(body);
  if (!parsed) return refusal(400, "invalid_request", "the body is not JSON");
  auto opened = Record::open(*parsed, enroll_shape(), "an enrolment request");
  if (!opened) return refusal(400, "invalid_request", opened.error().display());
  // Every member is a text; "os" and "version" are not looked at further.
  std::vector<std::string> fields;
  for (const std::string_view field : enroll_shape().fields) {
    auto text = opened->text(field);
    if (!text) return refusal(400, "invalid_request", text.error().display());
    fields.push_back(std::move(*text));
  }
  const std::string& code = fields[0];
  // `agent_id` is the caller's output parameter, so the log line in `enroll` can name the key even
  // when the request is refused later.
  agent_id = fields[1];
  const std::string& hostname = fields[2];

  if (!is_enrollable_key(agent_id)) {
    return refusal(400, "invalid_public_key",
                   "public_key_hex is not an Ed25519 public key in 64 lower-case hexadecimal "
                   "digits");
  }
  auto entry = codes_.find(normalize_code(code));
  if (entry == codes_.end()) return refusal(401, "invalid_code", "this code is not known");
  if (entry->second.used) return refusal(401, "code_used", "this code was used already");
  if (unix_now() >= entry->second.expires_at) {
    return refusal(401, "code_expired", "this code has expired");
  }
  const CodeOrder& order = entry->second.order;
  DevAnswer answer = register_key(agent_id, hostname, order);
  if (answer.status == 200) entry->second.used = true;
  return answer;
}

// Writes an agent for a key under the caller's lock. Enrolling a known key again requires the same
// database and an unrevoked agent. It starts from the stored agent but overwrites every member set
// below, and clears signing_keys so heartbeats fall back to the store's key. The reply likewise
// lists only the store's current key.
DevAnswer DevPortal::register_key(const std::string& agent_id, const std::string& hostname,
                                  const CodeOrder& order) {
  DevAgent agent;
  if (auto known = store_.agent(agent_id)) {
    if (known->revoked) {
      return refusal(403, "agent_revoked", "this agent was revoked; enrol a new key");
    }
    if (known->database_id != order.database_id) {
      return refusal(409, "conflict", "this key is enrolled in another database");
    }
    agent = std::move(*known);
  }
  agent.agent_id = agent_id;
  agent.database_id = order.database_id;
  agent.database_name = order.database_name;
  // Without a name in the order, the agent takes the hostname it enrolled with.
  agent.name = order.name.value_or(hostname);
  agent.mode = order.mode;
  agent.allow = order.allow;
  agent.signing_keys.reset();
  agent.relay_urls = order.relay_urls;
  agent.revoked = false;
  if (auto saved = store_.put(agent); !saved) {
    return refusal(500, "internal", saved.error().display());
  }

  OrderedJson reply = OrderedJson::object();
  reply["agent_id"] = agent.agent_id;
  reply["database_id"] = agent.database_id;
  reply["database_name"] = agent.database_name;
  reply["name"] = agent.name;
  reply["mode"] = agent.mode;
  reply["allow"] = agent.allow;
  OrderedJson keys = OrderedJson::array();
  keys.push_back(signing_key_json(store_.signing_key()));
  reply["signing_keys"] = std::move(keys);
  reply["relay_urls"] = agent.relay_urls;
  return json_answer(200, reply);
}

// Starts from the stored agent when `changes` holds a string agent_id that names one, otherwise
// from a default DevAgent. apply_agent_changes then applies the changes, and the result is saved
// as a whole.
Result<DevAgent> DevPortal::put_agent(const Json& changes) {
  std::lock_guard<std::mutex> hold(mutex_);
  DevAgent base;
  if (changes.is_object()) {
    auto id = changes.find("agent_id");
    if (id != changes.end() && id->is_string()) {
      if (auto known = store_.agent(id->get<std::string>())) base = std::move(*known);
    }
  }
  auto agent = apply_agent_changes(std::move(base), changes);
  if (!agent) return agent;
  auto saved = store_.put(*agent);
  if (!saved) return std::move(saved).failure();
  return agent;
}

// Only flags the agent and saves it. The agent stays in the store, so its heartbeats answer
// revoked:true and register_key refuses the key.
Result<DevAgent> DevPortal::revoke(std::string_view agent_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto agent = store_.agent(agent_id);
  if (!agent) return fail(Error("no such agent: " + std::string(agent_id), ErrorKind::NotFound));
  agent->revoked = true;
  auto saved = store_.put(*agent);
  if (!saved) return std::move(saved).failure();
  return std::move(*agent);
}

std::vector<DevAgent> DevPortal::agents() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return store_.agents();
}

SigningKey DevPortal::signing_key() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return store_.signing_key();
}

void DevPortal::script_answer(HeartbeatForm when, DevAnswer answer, std::uint64_t count) {
  // A count of 0 adds nothing, so take_script never holds a script whose count is already zero.
  if (count == 0) return;
  std::lock_guard<std::mutex> hold(mutex_);
  scripts_.push_back(Script{when, std::move(answer), count});
}

void DevPortal::reject_sessions(std::uint64_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Replaces any earlier count instead of adding to it.
  reject_sessions_ = count;
}

void DevPortal::delay(std::chrono::milliseconds hold_for, std::uint64_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  delay_ = hold_for;
  delay_count_ = count;
}

// Clears only the heartbeat scripting and the history; agents, codes, accounts, sessions and
// events are left alone.
void DevPortal::reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  scripts_.clear();
  reject_sessions_ = 0;
  delay_ = std::chrono::milliseconds(0);
  delay_count_ = 0;
  heartbeats_.clear();
}

std::vector<HeartbeatRecord> DevPortal::heartbeats() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return heartbeats_;
}

// Mints a pass for a stored agent. The database comes from the agent's record, cid counts up per
// pass, and jti is 16 random bytes written as 32 hex digits. The expiry is iat + ttl, with iat
// defaulting to now: iat 1000 and ttl 60 give exp 1060.
Result<std::string> DevPortal::mint_pass(const PassOrder& order) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto agent = store_.agent(order.agent_id);
  if (!agent) {
    return fail(Error("no such agent: " + order.agent_id, ErrorKind::NotFound));
  }
  std::array<std::uint8_t, 16> jti{};
  random_bytes(jti);
  PassClaims claims;
  claims.sub = order.sub;
  claims.aud = order.agent_id;
  claims.node = order.node;
  claims.db = agent->database_id;
  claims.cid = next_cid_++;
  claims.tgt = Target{order.host, order.port, order.proto};
  claims.jti = to_hex(jti);
  claims.iat = order.iat.value_or(unix_now());
  claims.exp = claims.iat + order.ttl;
  claims.who = order.who;
  return wendrel::mint_pass(store_.key(), claims);
}

void DevPortal::mount(httplib::Server& server, bool admin) {
  // A request that announces neither a length nor chunks has no body (HTTP/1.1 framing), as
  // `curl -X POST URL` sends it; the server would otherwise read until the client closes, which
  // it never does before the answer, and answer 400 after its read timeout. The handler runs
  // before the body is read, on the server's own (non-const) request.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The agent routes take the raw body; heartbeat and enroll do their own parsing and checks.
  server.Post(std::string(kHeartbeatPath),
              [this](const httplib::Request& req, httplib::Response& res) {
                send(res, heartbeat(req.body));
              });
  server.Post(
      std::string(kEnrollPath),
      [this](const httplib::Request& req, httplib::Response& res) { send(res, enroll(req.body)); });
  // Returns the text after "Bearer ". It returns "" when the header is missing, has another scheme
  // (the match is case-sensitive), or is only "Bearer ". The handlers then refuse the empty token
  // with 401.
  const auto bearer = [](const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) {
      return std::string();
    }
    return header.substr(kScheme.size());
  };
  server.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    send(res, login(req.body));
  });
  server.Post("/api/logout", [this, bearer](const httplib::Request& req, httplib::Response& res) {
    send(res, logout(bearer(req)));
  });
  server.Post("/api/link/enroll-login",
              [this](const httplib::Request& req, httplib::Response& res) {
                send(res, enroll_login(req.body));
              });
  server.Post("/api/link/enroll-token",
              [this, bearer](const httplib::Request& req, httplib::Response& res) {
                send(res, enroll_token(bearer(req), req.body));
              });
  server.Post("/api/oauth/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    send(res, oauth_exchange(req.body));
  });
  server.Post("/api/link/unlink", [this](const httplib::Request& req, httplib::Response& res) {
    send(res, unlink(req.body));
  });
  // Missing query parameters arrive as empty strings. desktop_start refuses an empty callback or
  // challenge, and a missing state becomes "state=" with nothing after it.
  server.Get(R"(/desktop/([A-Za-z0-9_-]+)/start)", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
    const DevAnswer answer = desktop_start(
        req.matches[1].str(), req.get_param_value("callback"), req.get_param_value("challenge"),
        req.get_param_value("state"), req.get_param_value("account"));
    // A 302 is sent through set_redirect so the URL lands in the Location header; every other
    // status is sent as an ordinary answer.
    if (answer.status == 302) {
      res.set_redirect(answer.body);
    } else {
      send(res, answer);
    }
  });
  server.Get(R"(/api/databases/(\d+)/agents)",
             [this, bearer](const httplib::Request& req, httplib::Response& res) {
               // `\d+` can match more digits than a uint64 holds; number then fails, and this
               // answers 404 as for an unknown database.
               auto id = number(req.matches[1].str());
               if (!id) return send(res, refusal(404, "not_found", "no such database"));
               send(res, database_agents(bearer(req), *id));
             });
  server.Post(R"(/api/databases/(\d+)/agents/([0-9a-f]+)/delete)",
              [this, bearer](const httplib::Request& req, httplib::Response& res) {
                auto id = number(req.matches[1].str());
                if (!id) return send(res, refusal(404, "not_found", "no such database"));
                send(res, delete_agent(bearer(req), *id, req.matches[2].str()));
              });
  // Without `admin`, none of the /dev commands below are mounted.
  if (!admin) return;

  server.Post("/dev/accounts",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto body = parse_json(req.body);
                if (!body) return send_error(res, 400, body.error().display());
                auto account = put_account(*body);
                if (!account) return send_error(res, 400, account.error().display());
                send(res, json_answer(200, OrderedJson{{"email", account->email}}));
              }));
  server.Post("/dev/databases",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto body = parse_json(req.body);
                if (!body) return send_error(res, 400, body.error().display());
                auto database = put_database(*body);
                if (!database) return send_error(res, 400, database.error().display());
                send(res, json_answer(200, OrderedJson{{"id", database->id}}));
              }));
  server.Get("/dev/two-factor",
             loopback_only([this](const httplib::Request& req, httplib::Response& res) {
               auto code = two_factor_code(req.get_param_value("email"));
               if (!code) return send_error(res, 404, "no such account with a second factor");
               send(res, json_answer(200, OrderedJson{{"code", *code}}));
             }));
  server.Get("/dev/events", loopback_only([this](const httplib::Request&, httplib::Response& res) {
               OrderedJson list = OrderedJson::array();
               for (auto& event : events())
                 list.push_back(std::move(event));
               send(res, json_answer(200, list));
             }));

  server.Post("/dev/codes",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                // An empty body is read as an empty object, so a bare POST issues a code with
                // CodeOrder's defaults.
                auto body = req.body.empty() ? Result<Json>(Json::object()) : parse_json(req.body);
                if (!body) return send_error(res, 400, body.error().display());
                auto order = read_code_order(*body);
                if (!order) return send_error(res, 400, order.error().display());
                const IssuedCode issued = issue_code(*order);
                OrderedJson answer = OrderedJson::object();
                answer["code"] = issued.code;
                answer["expires_at"] = issued.expires_at;
                send(res, json_answer(200, answer));
              }));

  server.Get("/dev/agents", loopback_only([this](const httplib::Request&, httplib::Response& res) {
               OrderedJson list = OrderedJson::array();
               for (const auto& agent : agents())
                 list.push_back(dev_agent_json(agent));
               send(res, json_answer(200, list));
             }));
  server.Post("/dev/agents",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto changes = parse_json(req.body);
                if (!changes) return send_error(res, 400, changes.error().display());
                auto agent = put_agent(*changes);
                if (!agent) return send_error(res, 400, agent.error().display());
                send(res, json_answer(200, dev_agent_json(*agent)));
              }));
  server.Post("/dev/revoke",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto agent = revoke(req.get_param_value("agent"));
                if (!agent) return send_error(res, 404, agent.error().display());
                send(res, json_answer(200, dev_agent_json(*agent)));
              }));
  server.Post(
      "/dev/fail", loopback_only([this](const httplib::Request& req, httplib::Response& res) {
        auto status = number_param(req, "status", 500);
        auto count = number_param(req, "count", 1);
        auto when = form_param(req);
        // The defaults are status 500, count 1 and any heartbeat; an out-of-range status or an
        // unreadable parameter is refused before anything is scripted.
        if (!status || *status < 100 || *status > 599 || !count || !when) {
          return send_error(res, 400, "want status=100..599, count=N, when=any|sessions|relay");
        }
        script_answer(*when,
                      DevAnswer{static_cast<int>(*status), "text/html",
                                "<html><body><h1>dev portal failure</h1></body></html>\n"},
                      *count);
        send(res, json_answer(200, OrderedJson::object()));
      }));
  server.Post(
      "/dev/refuse", loopback_only([this](const httplib::Request& req, httplib::Response& res) {
        // Only two codes are accepted, each tied to its status: invalid_request gives 400 and
        // invalid_signature gives 401. Any other code is refused.
        const std::string code =
            req.has_param("code") ? req.get_param_value("code") : std::string("invalid_request");
        auto count = number_param(req, "count", 1);
        auto when = form_param(req);
        int status = 0;
        if (code == "invalid_request") status = 400;
        if (code == "invalid_signature") status = 401;
        if (status == 0 || !count || !when) {
          return send_error(
              res, 400,
              "want code=invalid_request|invalid_signature, count=N, when=any|sessions|relay");
        }
        script_answer(
            *when, refusal(status, code, "the portal refuses this heartbeat (on command)"), *count);
        send(res, json_answer(200, OrderedJson::object()));
      }));
  server.Post(
      "/dev/reply", loopback_only([this](const httplib::Request& req, httplib::Response& res) {
        auto status = number_param(req, "status", 200);
        auto count = number_param(req, "count", 1);
        auto when = form_param(req);
        if (!status || *status < 100 || *status > 599 || !count || !when) {
          return send_error(res, 400, "want status=100..599, count=N, when=any|sessions|relay");
        }
        // The scripted answer echoes the request's own body and Content-Type; without a
        // Content-Type it is sent as application/json.
        std::string type = req.get_header_value("Content-Type");
        if (type.empty()) type = "application/json";
        script_answer(*when, DevAnswer{static_cast<int>(*status), type, req.body}, *count);
        send(res, json_answer(200, OrderedJson::object()));
      }));
  server.Post("/dev/reject-sessions",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto count = number_param(req, "count", 1);
                if (!count) return send_error(res, 400, "want count=N");
                reject_sessions(*count);
                send(res, json_answer(200, OrderedJson::object()));
              }));
  server.Post("/dev/delay",
              loopback_only([this](const httplib::Request& req, httplib::Response& res) {
                auto ms = number_param(req, "ms", 0);
                // With the default count of 0, the delay applies to every heartbeat until it is
                // changed or reset; ms 0 switches delaying off.
                auto count = number_param(req, "count", 0);
                if (!ms || !count) return send_error(res, 400, "want ms=N, count=N");
                delay(std::chrono::milliseconds(static_cast<std::int64_t>(*ms)), *count);
                send(res, json_answer(200, OrderedJson::object()));
              }));
  server.Post("/dev/reset", loopback_only([this](const httplib::Request&, httplib::Response& res) {
                reset();
                send(res, json_answer(200, OrderedJson::object()));
              }));
  server.Get("/dev/heartbeats",
             loopback_only([this](const httplib::Request& req, httplib::Response& res) {
               const std::string agent = req.get_param_value("agent");
               OrderedJson list = OrderedJson::array();
               for (const auto& record : heartbeats()) {
                 // Without an "agent" parameter, every kept record is listed, oldest first.
                 if (agent.empty() || record.agent_id == agent) {
                   list.push_back(heartbeat_record_json(record));
                 }
               }
               send(res, json_answer(200, list));
             }));
  server.Get("/dev/signing-key",
             loopback_only([this](const httplib::Request&, httplib::Response& res) {
               send(res, json_answer(200, signing_key_json(signing_key())));
             }));
  server.Get("/dev/pass",
             loopback_only([this](const httplib::Request& req, httplib::Response& res) {
               PassOrder order;
               order.agent_id = req.get_param_value("agent");
               order.node = req.get_param_value("node");
               order.host = req.get_param_value("host");
               auto port = number_param(req, "port", 0);
               // Without a ttl parameter, PassOrder's own default ttl is kept.
               auto ttl = number_param(req, "ttl", order.ttl);
               if (req.has_param("proto")) order.proto = req.get_param_value("proto");
               if (req.has_param("sub")) order.sub = req.get_param_value("sub");
               if (req.has_param("who")) order.who = req.get_param_value("who");
               if (req.has_param("iat")) {
                 auto iat = number(req.get_param_value("iat"));
                 if (!iat) return send_error(res, 400, "want iat=N");
                 order.iat = *iat;
               }
               // Port 0 and ports above 65535 are refused before the value is narrowed to 16 bits.
               if (order.agent_id.empty() || order.node.empty() || order.host.empty() || !port ||
                   *port == 0 || *port > 65535 || !ttl) {
                 return send_error(res, 400,
                                   "want agent=ID, node=ID, host=H, port=1..65535 "
                                   "[, proto=tcp, sub=, who=, ttl=N, iat=N]");
               }
               order.port = static_cast<std::uint16_t>(*port);
               order.ttl = *ttl;
               auto token = mint_pass(order);
               // Any mint failure, an unknown agent among them, is answered with 404.
               if (!token) return send_error(res, 404, token.error().display());
               // The pass is sent as plain text with a trailing newline.
               res.set_content(*token + "\n", "text/plain");
             }));
}

}  // namespace wendrel::dev
