/*
 * Builds a binding's signed heartbeat, posts it to the portal and turns the portal's reply into a
 * `HeartbeatReply`. `heartbeat_signed_text` picks the text form from which optional parts are
 * present, `heartbeat_request` signs that text and puts the same values in the JSON object, and
 * `send_heartbeat` stamps the current time and posts with the `kMaxHeartbeatAnswer` bound.
 * `read_heartbeat_reply` opens the body against the reply's shape and reads each member through
 * `flag`, `optional_texts` and `signing_keys_from_value`, with `check_length` bounding every
 * array. The first bad member ends the read, so no partial reply is returned.
 */
#include "runtime/heartbeat.hpp"

#include <array>
#include <tuple>

#include "support/clock.hpp"
#include "support/hex.hpp"

namespace wendrel {
namespace {

// Views the text's own bytes without copying, so the span is valid only while the text's storage
// lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Error invalid(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidData);
}

const RecordShape& signing_key_shape() {
  static const RecordShape shape{{"kid", "public_key_hex"}, 2, 2};
  return shape;
}

const RecordShape& reply_shape() {
  static const RecordShape shape{
      {"ok", "revoked", "mode", "allow", "signing_keys", "relay_urls", "name", "database_name"},
      8,
      8};
  return shape;
}

// Absent means false; anything but a boolean (null included) is an error.
Result<bool> flag(const Record& record, std::string_view field) {
  // A null pointer means the member is absent; a present null reaches `json_boolean` and fails
  // there.
  const Json* value = record.find(field);
  if (value == nullptr) return false;
  return json_boolean(*value, field);
}

// Absent or null means none.
Result<std::optional<std::vector<std::string>>> optional_texts(const Record& record,
                                                               std::string_view field,
                                                               std::size_t limit) {
  const Json* value = record.find(field);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) {
    return fail(invalid("invalid type: " + std::string(value->type_name()) +
                        ", expected a sequence for field `" + std::string(field) + "`"));
  }
  // The length is refused before `reserve`, so an oversized array never makes the vector allocate
  // for it.
  if (auto checked = check_length(*value, field, limit); !checked) return checked.failure();
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (const Json& element : *value) {
    // A single non-string element fails the whole list, and the error names the field rather than
    // the index.
    auto text = json_text(element, field);
    if (!text) return std::move(text).failure();
    texts.push_back(std::move(*text));
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

}  // namespace

std::string heartbeat_signed_text(std::string_view agent_id, std::uint64_t ts,
                                  std::optional<std::string_view> relay,
                                  std::optional<std::string_view> sessions_json) {
  // For agent "a1", ts 5, relay "r" and sessions, the result is "wendrel-hb|a1|5|r|<hex digest>";
  // with sessions but no relay it is "wendrel-hb|a1|5||<hex digest>"; with only the relay it is
  // "wendrel-hb|a1|5|r".
  std::string text = "wendrel-hb|";
  text.append(agent_id);
  text += '|';
  text += std::to_string(ts);
  if (sessions_json) {
    // The digest covers the exact bytes of `sessions_json`, and the request carries that same
    // string, so any reformatting of it breaks the signature.
    const Sha256Digest digest = sha256(bytes_of(*sessions_json));
    text += '|';
    text.append(relay.value_or(std::string_view()));
    text += '|';
    text += to_hex(digest);
  } else if (relay) {
    text += '|';
    text.append(*relay);
  }
  return text;
}

Json heartbeat_request(std::string_view agent_id, const SigningKeyPair& key,
                       std::optional<std::string_view> relay,
                       std::optional<std::string_view> sessions_json, std::uint64_t ts) {
  // `ts` comes from the caller, so the signed text and the "ts" member always hold the same value.
  const std::string signed_text = heartbeat_signed_text(agent_id, ts, relay, sessions_json);
  const Signature signature = key.sign(bytes_of(signed_text));
  Json request = Json::object();
  request["agent_id"] = std::string(agent_id);
  request["ts"] = ts;
  request["sig"] = to_hex(signature);
  request["version"] = std::string(kAgentVersion);
  request["os"] = std::string(kAgentOs);
  // These members appear only when present, matching the form the signed text took.
  if (relay) request["relay"] = std::string(*relay);
  if (sessions_json) request["sessions_json"] = std::string(*sessions_json);
  return request;
}

Result<PortalAnswer> send_heartbeat(const PortalClient& portal, std::string_view agent_id,
                                    const SigningKeyPair& key,
                                    std::optional<std::string_view> relay,
                                    std::optional<std::string_view> sessions_json) {
  // The clock is read once, and that one value is both signed and sent.
  const Json request = heartbeat_request(agent_id, key, relay, sessions_json, unix_now());
  return portal_post(portal, kHeartbeatPath, request, kMaxHeartbeatAnswer);
}

Result<void> check_length(const Json& value, std::string_view field, std::size_t limit) {
  // A size equal to the limit passes: with a limit of 64, an array of 64 elements is accepted and
  // one of 65 is refused.
  if (value.size() <= limit) return {};
  return fail(invalid("invalid length " + std::to_string(value.size()) + ", expected at most " +
                      std::to_string(limit) + " elements for field `" + std::string(field) + "`"));
}

Result<HeartbeatReply> read_heartbeat_reply(const Json& body) {
  auto opened = Record::open(body, reply_shape(), "struct HeartbeatReply");
  if (!opened) return std::move(opened).failure();
  const Record& r = *opened;
  HeartbeatReply reply;

  // Both flags follow `flag`'s rule: absent gives false, and any non-boolean, null included, is an
  // error.
  auto ok = flag(r, "ok");
  if (!ok) return std::move(ok).failure();
  reply.ok = *ok;
  auto revoked = flag(r, "revoked");
  if (!revoked) return std::move(revoked).failure();
  reply.revoked = *revoked;

  // Each pair holds a member name and the reply field it fills; `optional_text` gives none for
  // absent or null.
  for (auto [field, slot] : {std::pair{"mode", &reply.mode}, std::pair{"name", &reply.name},
                             std::pair{"database_name", &reply.database_name}}) {
    auto text = r.optional_text(field);
    if (!text) return std::move(text).failure();
    *slot = std::move(*text);
  }
  // Each field has its own bound, passed to `check_length` inside `optional_texts`.
  for (auto [field, slot, limit] : {std::tuple{"allow", &reply.allow, kMaxAllowEntries},
                                    std::tuple{"relay_urls", &reply.relay_urls, kMaxRelayUrls}}) {
    auto texts = optional_texts(r, field, limit);
    if (!texts) return std::move(texts).failure();
    *slot = std::move(*texts);
  }
  const Json* keys = r.find("signing_keys");
  // An absent or null member leaves `signing_keys` as none; any other value must pass the full
  // list check.
  if (keys != nullptr && !keys->is_null()) {
    auto list = signing_keys_from_value(*keys);
    if (!list) return std::move(list).failure();
    reply.signing_keys = std::move(*list);
  }
  return reply;
}

Result<std::vector<SigningKey>> signing_keys_from_value(const Json& value) {
  if (!value.is_array()) {
    return fail(invalid("invalid type: " + std::string(value.type_name()) +
                        ", expected a sequence of struct SigningKey"));
  }
  if (auto checked = check_length(value, "signing_keys", kMaxSigningKeys); !checked) {
    return checked.failure();
  }
  std::vector<SigningKey> keys;
  keys.reserve(value.size());
  for (const Json& element : value) {
    // Each element may be an object or a two-element array, as the shape allows, and is checked
    // before its texts are read.
    auto record = Record::open(element, signing_key_shape(), "struct SigningKey");
    if (!record) return std::move(record).failure();
    SigningKey key;
    // `text` demands a string; the key's contents are not examined.
    auto kid = record->text("kid");
    if (!kid) return std::move(kid).failure();
    key.kid = std::move(*kid);
    auto hex = record->text("public_key_hex");
    if (!hex) return std::move(hex).failure();
    key.public_key_hex = std::move(*hex);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace wendrel
