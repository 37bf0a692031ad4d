// The heartbeat: one binding's signed "alive" message to the portal, and the portal's reply with
// the binding's configuration or its revocation.
//
// The request is a JSON object with `agent_id`, `ts` (Unix seconds), `sig`, `version`, `os` and,
// when given, `relay` and `sessions_json` (the session list's JSON text as one string). `sig` is
// the Ed25519 signature, in hexadecimal, of the signed text:
//   "wendrel-hb|{agent_id}|{ts}"                       neither relay nor sessions
//   "wendrel-hb|{agent_id}|{ts}|{relay}"               a relay and no sessions
//   "wendrel-hb|{agent_id}|{ts}|{relay}|{sha256 hex}"  sessions (relay empty when none)
// where the digest is that of the exact bytes of `sessions_json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/binding_files.hpp"
#include "runtime/portal_client.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel {

inline constexpr std::string_view kHeartbeatPath = "/api/link/heartbeat";

// What a portal's answer about a binding may hold at most, far beyond any real configuration; an
// answer beyond is refused as malformed, so that no portal can make the agent's memory or its
// `state.json` grow without end.
inline constexpr std::size_t kMaxHeartbeatAnswer = 1024 * 1024;  // bytes of a heartbeat answer
inline constexpr std::size_t kMaxAllowEntries = 10'000;
inline constexpr std::size_t kMaxSigningKeys = 64;
inline constexpr std::size_t kMaxRelayUrls = 64;

// Refuses an array `value` of field `field` with more than `limit` elements: "invalid length {n},
// expected at most {limit} elements for field `{field}`".
Result<void> check_length(const Json& value, std::string_view field, std::size_t limit);

// The text whose UTF-8 bytes a heartbeat signs, in the form chosen by what is present.
std::string heartbeat_signed_text(std::string_view agent_id, std::uint64_t ts,
                                  std::optional<std::string_view> relay,
                                  std::optional<std::string_view> sessions_json);

// The request object for `ts`, signed with `key`.
Json heartbeat_request(std::string_view agent_id, const SigningKeyPair& key,
                       std::optional<std::string_view> relay,
                       std::optional<std::string_view> sessions_json, std::uint64_t ts);

// Builds the request at the current time (`unix_now`), signs it and POSTs it to
// "/api/link/heartbeat", reading at most `kMaxHeartbeatAnswer` bytes of the answer. The answer
// whatever its status, or `portal_post`'s error unchanged.
// Blocks (at most the client's time limit); logs nothing.
Result<PortalAnswer> send_heartbeat(const PortalClient& portal, std::string_view agent_id,
                                    const SigningKeyPair& key,
                                    std::optional<std::string_view> relay,
                                    std::optional<std::string_view> sessions_json);

// The portal's reply to a heartbeat. Absent members are false or none.
struct HeartbeatReply {
  bool ok = false;
  bool revoked = false;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<SigningKey>> signing_keys;
  std::optional<std::vector<std::string>> relay_urls;
  std::optional<std::string> name;
  std::optional<std::string> database_name;

  friend bool operator==(const HeartbeatReply&, const HeartbeatReply&) = default;
};

// Reads a reply from an answer's body: an object (unknown members skipped), or an array of
// exactly 8 values in field order. `ok` and `revoked` must be booleans when present; `mode`,
// `name` and `database_name` strings or null; `allow` and `relay_urls` null or arrays of
// strings; `signing_keys` null or as `signing_keys_from_value`. At most `kMaxAllowEntries`,
// `kMaxSigningKeys` and `kMaxRelayUrls` entries. Any other value is an error and nothing of the
// reply is taken.
Result<HeartbeatReply> read_heartbeat_reply(const Json& body);

// The portal's pass-signing keys: an array whose elements are objects with the string members
// `kid` and `public_key_hex` (other members skipped) or arrays of exactly those two strings. One
// bad element fails the whole list, and so do more than `kMaxSigningKeys` of them; the key texts
// are not examined here.
Result<std::vector<SigningKey>> signing_keys_from_value(const Json& value);

}  // namespace wendrel
