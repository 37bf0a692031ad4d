// The binding folders under `links` in the state folder and the files in them: `agent.key`,
// `state.json` and `status.json`, their records, their exact JSON text and their strict readers.
//
// Layout below the state folder:
//   links/                      one folder per binding and nothing else
//   links/<agent id>/agent.key  the binding's 32-byte Ed25519 seed
//   links/<agent id>/state.json the binding's `State`
//   links/<agent id>/status.json the binding's last published `Status`
//   status.json                 the aggregate `Status` of all bindings
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/state_dir.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel {

// The program's version text, as `status.json` and the portal see it.
inline constexpr std::string_view kAgentVersion = "0.1.21";

// The built-in portal: used where a binding names none and for the aggregate status. The build
// sets it (CMake cache variable WENDREL_DEFAULT_PORTAL_URL).
std::string_view default_portal_url();

// A portal key that signs connection passes. `public_key_hex` is kept as the portal gave it;
// its users decode it and skip a key that does not decode.
struct SigningKey {
  std::string kid;
  std::string public_key_hex;

  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

// The content of a binding's `state.json`.
struct State {
  std::string agent_id;
  std::uint64_t database_id = 0;
  std::string name;
  std::string mode;
  std::vector<std::string> allow;
  std::vector<SigningKey> signing_keys;
  std::vector<std::string> relay_urls;
  std::string portal_url;
  std::optional<std::string> database_label;

  friend bool operator==(const State&, const State&) = default;
};

// One tunnel open at the time a `status.json` was written.
struct ActiveTunnel {
  std::string user;
  std::string target;
  std::string since;

  friend bool operator==(const ActiveTunnel&, const ActiveTunnel&) = default;
};

// The content of a `status.json` (a binding's, or the aggregate one at the top).
struct Status {
  std::string state;
  std::optional<std::string> agent_id;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::string portal;
  std::optional<std::string> last_heartbeat;
  std::string version;
  std::vector<ActiveTunnel> active_tunnels;
  std::optional<std::uint64_t> database_id;
  std::optional<std::string> database_label;
  std::optional<std::string> relay;

  friend bool operator==(const Status&, const Status&) = default;
};

// The state names a `status.json` is written with, in the order the window program indexes them.
enum class AgentState { Connected, Connecting, Offline, NotEnrolled, Revoked };

// "connected", "connecting", "offline", "not-enrolled", "revoked".
std::string_view agent_state_name(AgentState state);

// Reads an id the portal may send as a JSON number or as a decimal text (white space around it
// and one leading "+" allowed). Errors: the decimal parser's message for a text that does not
// parse; "data did not match any variant of untagged enum N" for any other value.
Result<std::uint64_t> read_n(const Json& value);

// The records from JSON text, under the strict reading rules: one object, members in any order,
// unknown members skipped; a duplicate or missing required member or a wrong type is an error
// (the JSON reader's message, without a context).
Result<State> parse_state(std::string_view text);
Result<Status> parse_status(std::string_view text);

// The records as the files hold them: pretty JSON, two spaces a level, keys in field order, no
// final line break. `state.json` leaves out an absent `database_label`; `status.json` writes
// every key, absent values as null. Fails only for a text that is not UTF-8.
Result<std::string> state_json(const State& state);
Result<std::string> status_json(const Status& status);

// True for exactly 64 characters of 0-9 and a-f.
bool is_agent_id(std::string_view text);

// The binding folder of `agent_id`: <state folder>/links/<agent id>, with the state folder's
// `in_service` flag. Error: "not an agent id: {text}".
Result<StateDir> binding_dir(const StateDir& state_dir, std::string_view agent_id);

std::filesystem::path links_path(const std::filesystem::path& dir);
std::filesystem::path agent_key_path(const std::filesystem::path& dir);
std::filesystem::path state_path(const std::filesystem::path& dir);
std::filesystem::path status_path(const std::filesystem::path& dir);

// The binding's signing key from `agent.key` in `dir`; none when the file does not exist.
// Errors: "read agent.key" (cause: the system's error), "agent.key is not a 32-byte seed".
Result<std::optional<SigningKeyPair>> read_agent_key(const std::filesystem::path& dir);

// `state.json` in `dir`; none when the file does not exist. Errors: "read state.json" (also for
// text that is not UTF-8), "state.json is malformed" (cause: the reader's message).
Result<std::optional<State>> read_state(const std::filesystem::path& dir);

// `status.json` in `dir` (a binding folder, or the state folder for the aggregate); none when the
// file does not exist. Errors: "read status.json", "status.json is malformed".
Result<std::optional<Status>> read_status(const std::filesystem::path& dir);

// Writes `state.json` into the existing folder `dir`. A folder that is gone is not created again:
// a binding removed on purpose stays removed (only `ensure_binding_dir` creates binding folders).
// Errors, all under "write state.json": the folder does not exist (kind NotFound), the write's
// error.
Result<void> write_state(const std::filesystem::path& dir, const State& state);

// Writes `status.json` into the existing folder `dir`, never creating it (as `write_state`).
// Errors, all under "write status.json".
Result<void> write_status(const std::filesystem::path& dir, const Status& status);

// The binding folders under `links`, sorted by path; a missing `links` folder gives none. Every
// other entry (a file, a link, a folder with another name) is skipped with the warning
// "not a binding folder; ignored". Errors: "read the links folder" when the folder cannot be
// opened; the system's error, without a context, when reading an entry fails.
Result<std::vector<StateDir>> read_links_folder(const StateDir& state_dir);

// True for `agent.key`, `state.json`, `status.json` and any name ending in ".tmp" (exact bytes).
bool is_agent_file(std::string_view name);

// Creates, and restricts when new, each missing folder of the chain: the state folder, its
// `links` folder, `binding`. The first error of `ensure_state_dir` is returned unchanged.
Result<void> ensure_binding_dir(const StateDir& state_dir, const std::filesystem::path& binding);

}  // namespace wendrel
