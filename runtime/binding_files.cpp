/*
 * Reads and writes the files of the agent's state folder: each binding lives in links/<agent id>,
 * an id of exactly 64 lowercase hex digits, holding agent.key, state.json and status.json. JSON
 * files go through read_record_file, which reads the whole file, treats a missing one as none,
 * checks UTF-8 and hands the text to parse_state or parse_status. These open the document against
 * a fixed field list and read fields in a fixed order, so the first failing field is the error
 * reported. Writes serialize first, then require the folder to exist and replace the file through
 * write_file_atomic, with every error naming the file.
 */
#include "runtime/binding_files.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <system_error>
#include <utility>

#include "runtime/atomic_write.hpp"
#include "runtime/log.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"
#include "support/text.hpp"

namespace wendrel {
namespace fs = std::filesystem;

namespace {

// The log target for warnings about entries of the links folder.
constexpr std::string_view kFilesTarget = "wendrel_agent::files";
// The error text for a value read_n cannot take as a number.
constexpr std::string_view kNotN = "data did not match any variant of untagged enum N";

// Errors of content, as opposed to the system errors of reading, all carry InvalidData.
Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::InvalidData);
}

// --- text -------------------------------------------------------------------------------------

// A decimal unsigned 64-bit number with an optional leading "+", as the standard decimal
// parser reads it.
Result<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Empty text and a lone "+" are told apart: the first gives the empty-string error, the second
  // an invalid digit.
  if (text.empty()) return fail(invalid("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(invalid("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(invalid("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so the value never wraps: with value 1844674407370955161, digit 5
    // still fits (the result is the 64-bit maximum) but digit 6 sets overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    // Once overflowed the loop keeps scanning, so a later non-digit still reports an invalid digit
    // rather than a too-large number.
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return fail(invalid("number too large to fit in target type"));
  return value;
}

// --- reading records ---------------------------------------------------------------------------

// The member `field` as an array (required; null is refused).
Result<const Json*> array_member(const Record& record, std::string_view field) {
  auto value = record.required(field);
  if (!value) return std::move(value).failure();
  // A null member is not an array, so it is refused like any other wrong type, with the found type
  // named in the message.
  if (!(*value)->is_array()) {
    return fail(invalid("invalid type: " + json_type_text(**value) +
                        ", expected a sequence for field `" + std::string(field) + "`"));
  }
  return *value;
}

Result<std::vector<std::string>> text_list(const Record& record, std::string_view field) {
  auto array = array_member(record, field);
  if (!array) return std::move(array).failure();
  std::vector<std::string> out;
  out.reserve((*array)->size());
  for (const Json& element : **array) {
    // Any element that is not text stops the whole list; no partial list is returned.
    auto text = json_text(element, field);
    if (!text) return std::move(text).failure();
    out.push_back(std::move(*text));
  }
  return out;
}

// Reads each element of the array member `field` as a record of `shape`.
template <class T, class ReadOne>
Result<std::vector<T>> record_list(const Record& record, std::string_view field,
                                   const RecordShape& shape, std::string_view what,
                                   ReadOne read_one) {
  auto array = array_member(record, field);
  if (!array) return std::move(array).failure();
  std::vector<T> out;
  out.reserve((*array)->size());
  for (const Json& element : **array) {
    // Each element is opened against the same shape; the first element that fails ends the read
    // with its error.
    auto inner = Record::open(element, shape, what);
    if (!inner) return std::move(inner).failure();
    auto one = read_one(*inner);
    if (!one) return std::move(one).failure();
    out.push_back(std::move(*one));
  }
  return out;
}

const RecordShape& signing_key_shape() {
  // Built once on first use and shared by every later call.
  static const RecordShape shape{{"kid", "public_key_hex"}};
  return shape;
}

const RecordShape& state_shape() {
  static const RecordShape shape{{"agent_id", "database_id", "name", "mode", "allow",
                                  "signing_keys", "relay_urls", "portal_url", "database_label"}};
  return shape;
}

const RecordShape& active_tunnel_shape() {
  static const RecordShape shape{{"user", "target", "since"}};
  return shape;
}

const RecordShape& status_shape() {
  static const RecordShape shape{{"state", "agent_id", "name", "mode", "portal", "last_heartbeat",
                                  "version", "active_tunnels", "database_id", "database_label",
                                  "relay"}};
  return shape;
}

Result<SigningKey> read_signing_key(const Record& record) {
  SigningKey key;
  auto kid = record.text("kid");
  if (!kid) return std::move(kid).failure();
  key.kid = std::move(*kid);
  auto hex = record.text("public_key_hex");
  if (!hex) return std::move(hex).failure();
  key.public_key_hex = std::move(*hex);
  return key;
}

Result<ActiveTunnel> read_active_tunnel(const Record& record) {
  ActiveTunnel tunnel;
  // Fields are read in this order, so a record missing both user and since reports user.
  for (auto [field, slot] : {std::pair{"user", &tunnel.user}, std::pair{"target", &tunnel.target},
                             std::pair{"since", &tunnel.since}}) {
    auto text = record.text(field);
    if (!text) return std::move(text).failure();
    *slot = std::move(*text);
  }
  return tunnel;
}

// --- files -----------------------------------------------------------------------------------

// The whole file as text; none when it does not exist.
Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    // Only a missing file counts as none; any other read error, such as a refused access, is
    // returned.
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return std::move(bytes).failure();
  }
  return std::optional<std::string>(std::string(bytes->begin(), bytes->end()));
}

// Reads a JSON file into a record: the shared steps of `read_state` and `read_status`.
template <class T, class Parse>
Result<std::optional<T>> read_record_file(const fs::path& path, std::string_view name,
                                          Parse parse) {
  auto text = read_whole_file(path);
  if (!text) return fail(std::move(text).error().context("read " + std::string(name)));
  if (!*text) return std::optional<T>();
  // UTF-8 is checked before parsing, so bad bytes get their own error under "read {name}", while a
  // parse failure gets "{name} is malformed".
  if (!is_utf8(**text)) {
    return fail(invalid("stream did not contain valid UTF-8").context("read " + std::string(name)));
  }
  auto record = parse(**text);
  if (!record) return fail(std::move(record).error().context(std::string(name) + " is malformed"));
  return std::optional<T>(std::move(*record));
}

// Refuses to write into a folder that is not there: binding folders are created only by
// `ensure_binding_dir`, so one removed on purpose is never brought back by a late write.
Result<void> require_folder(const fs::path& dir) {
  auto meta = platform::metadata(dir);
  // Any failure to read the metadata, or an entry that is not a folder, is reported as NotFound.
  if (meta && meta->type == platform::FileType::Directory) return {};
  return fail(
      Error("the folder " + platform::path_text(dir) + " does not exist", ErrorKind::NotFound));
}

Result<void> write_text(const fs::path& dir, const fs::path& target, std::string_view name,
                        FileKind kind, const Result<std::string>& text) {
  const std::string context = "write " + std::string(name);
  // A serialization failure is reported before the folder is checked, under the same "write
  // {name}" context.
  if (!text) return fail(text.error().context(context));
  if (auto present = require_folder(dir); !present) {
    return fail(std::move(present).error().context(context));
  }
  // The text is viewed as bytes in place for the write.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  auto written =
      write_file_atomic(target, std::span<const std::uint8_t>(bytes, text->size()), kind);
  if (!written) return fail(std::move(written).error().context(context));
  return {};
}

OrderedJson optional_json(const std::optional<std::string>& text) {
  // An unset value becomes JSON null, so the key is still written.
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson text_array(const std::vector<std::string>& texts) {
  OrderedJson array = OrderedJson::array();
  for (const auto& text : texts) {
    array.push_back(text);
  }
  return array;
}

}  // namespace

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::Connected:
      return "connected";
    case AgentState::Connecting:
      return "connecting";
    case AgentState::Offline:
      return "offline";
    case AgentState::NotEnrolled:
      return "not-enrolled";
    case AgentState::Revoked:
      return "revoked";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; it is named
  // "offline".
  return "offline";
}

Result<std::uint64_t> read_n(const Json& value) {
  // Accepts the id written as a number or as decimal text, e.g. 42, " 42 " (white space trimmed)
  // or "+42"; a float, a bool, null or any other negative number gives the untagged-enum error.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser gives a non-negative integer as unsigned; a signed integer here is negative,
  // except a written "-0", which is zero.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return std::uint64_t{0};
  if (value.is_string())
    return parse_decimal_u64(trim_white_space(value.get_ref<const std::string&>()));
  return fail(invalid(std::string(kNotN)));
}

Result<State> parse_state(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::move(json).failure();
  auto record = Record::open(*json, state_shape(), "struct State");
  if (!record) return std::move(record).failure();
  const Record& r = *record;
  State state;
  for (auto [field, slot] :
       {std::pair{"agent_id", &state.agent_id}, std::pair{"name", &state.name},
        std::pair{"mode", &state.mode}, std::pair{"portal_url", &state.portal_url}}) {
    auto value = r.text(field);
    if (!value) return std::move(value).failure();
    *slot = std::move(*value);
  }
  // database_id must be present; read_n then accepts it as a number or as decimal text.
  auto database_id = r.required("database_id");
  if (!database_id) return std::move(database_id).failure();
  auto id = read_n(**database_id);
  if (!id) return std::move(id).failure();
  state.database_id = *id;
  for (auto [field, slot] :
       {std::pair{"allow", &state.allow}, std::pair{"relay_urls", &state.relay_urls}}) {
    auto list = text_list(r, field);
    if (!list) return std::move(list).failure();
    *slot = std::move(*list);
  }
  auto keys = record_list<SigningKey>(r, "signing_keys", signing_key_shape(), "struct SigningKey",
                                      read_signing_key);
  if (!keys) return std::move(keys).failure();
  state.signing_keys = std::move(*keys);
  // database_label is the only field of State read with optional_text; every field before it goes
  // through the required readers.
  auto label = r.optional_text("database_label");
  if (!label) return std::move(label).failure();
  state.database_label = std::move(*label);
  return state;
}

Result<Status> parse_status(std::string_view text) {
  auto json = parse_json(text);
  if (!json) return std::move(json).failure();
  auto record = Record::open(*json, status_shape(), "struct Status");
  if (!record) return std::move(record).failure();
  const Record& r = *record;
  Status status;
  for (auto [field, slot] : {std::pair{"state", &status.state}, std::pair{"portal", &status.portal},
                             std::pair{"version", &status.version}}) {
    auto value = r.text(field);
    if (!value) return std::move(value).failure();
    *slot = std::move(*value);
  }
  // These six fields are read with optional_text, while state, portal and version above are
  // required.
  for (auto [field, slot] :
       {std::pair{"agent_id", &status.agent_id}, std::pair{"name", &status.name},
        std::pair{"mode", &status.mode}, std::pair{"last_heartbeat", &status.last_heartbeat},
        std::pair{"database_label", &status.database_label}, std::pair{"relay", &status.relay}}) {
    auto value = r.optional_text(field);
    if (!value) return std::move(value).failure();
    *slot = std::move(*value);
  }
  auto tunnels = record_list<ActiveTunnel>(r, "active_tunnels", active_tunnel_shape(),
                                           "struct ActiveTunnel", read_active_tunnel);
  if (!tunnels) return std::move(tunnels).failure();
  status.active_tunnels = std::move(*tunnels);
  // database_id stays unset when the member is absent or null; otherwise json_unsigned must accept
  // it, with the full 64-bit range allowed.
  if (const Json* id = r.find("database_id"); id != nullptr && !id->is_null()) {
    auto n = json_unsigned(*id, std::numeric_limits<std::uint64_t>::max(), "database_id");
    if (!n) return std::move(n).failure();
    status.database_id = *n;
  }
  return status;
}

Result<std::string> state_json(const State& state) {
  OrderedJson json = OrderedJson::object();
  json["agent_id"] = state.agent_id;
  json["database_id"] = state.database_id;
  json["name"] = state.name;
  json["mode"] = state.mode;
  json["allow"] = text_array(state.allow);
  OrderedJson keys = OrderedJson::array();
  for (const auto& key : state.signing_keys) {
    OrderedJson one = OrderedJson::object();
    one["kid"] = key.kid;
    one["public_key_hex"] = key.public_key_hex;
    keys.push_back(std::move(one));
  }
  json["signing_keys"] = std::move(keys);
  json["relay_urls"] = text_array(state.relay_urls);
  json["portal_url"] = state.portal_url;
  // An unset label is left out of state.json, while status_json below writes null for every unset
  // field.
  if (state.database_label) json["database_label"] = *state.database_label;
  return write_json(json, JsonStyle::Pretty);
}

Result<std::string> status_json(const Status& status) {
  OrderedJson json = OrderedJson::object();
  json["state"] = status.state;
  json["agent_id"] = optional_json(status.agent_id);
  json["name"] = optional_json(status.name);
  json["mode"] = optional_json(status.mode);
  json["portal"] = status.portal;
  json["last_heartbeat"] = optional_json(status.last_heartbeat);
  json["version"] = status.version;
  OrderedJson tunnels = OrderedJson::array();
  for (const auto& tunnel : status.active_tunnels) {
    OrderedJson one = OrderedJson::object();
    one["user"] = tunnel.user;
    one["target"] = tunnel.target;
    one["since"] = tunnel.since;
    tunnels.push_back(std::move(one));
  }
  json["active_tunnels"] = std::move(tunnels);
  json["database_id"] =
      status.database_id ? OrderedJson(*status.database_id) : OrderedJson(nullptr);
  json["database_label"] = optional_json(status.database_label);
  json["relay"] = optional_json(status.relay);
  return write_json(json, JsonStyle::Pretty);
}

bool is_agent_id(std::string_view text) {
  // Exactly 64 characters of 0-9 and a-f; uppercase hex is refused, so each binding has one
  // spelling of its folder name.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<StateDir> binding_dir(const StateDir& state_dir, std::string_view agent_id) {
  // Checked first so an id can never carry a separator or "..": neither is a hex digit, so "../x"
  // is refused and the path stays inside links.
  if (!is_agent_id(agent_id)) {
    return fail(Error("not an agent id: " + std::string(agent_id), ErrorKind::InvalidInput));
  }
  // Copies the whole StateDir and replaces only its path, so any other members carry over to the
  // binding.
  StateDir dir = state_dir;
  dir.path = links_path(state_dir.path) / std::string(agent_id);
  return dir;
}

fs::path links_path(const fs::path& dir) {
  return dir / "links";
}
fs::path agent_key_path(const fs::path& dir) {
  return dir / "agent.key";
}
fs::path state_path(const fs::path& dir) {
  return dir / "state.json";
}
fs::path status_path(const fs::path& dir) {
  return dir / "status.json";
}

Result<std::optional<SigningKeyPair>> read_agent_key(const fs::path& dir) {
  auto bytes = platform::read_file(agent_key_path(dir));
  if (!bytes) {
    // A missing key file is none, as with the JSON files; other read errors get "read agent.key".
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<SigningKeyPair>();
    return fail(std::move(bytes).error().context("read agent.key"));
  }
  // The bytes read are wiped once the seed has its own copy.
  const SecretBytes seed(*bytes);
  // The read bytes are wiped before the length is checked, so a wrong-sized key is not left in the
  // read buffer either.
  wipe_memory(bytes->data(), bytes->size());
  // Only an exact 32-byte seed is taken; 31 or 33 bytes both give InvalidData.
  if (seed.size() != 32) return fail(invalid("agent.key is not a 32-byte seed"));
  return std::optional<SigningKeyPair>(
      SigningKeyPair(std::span<const std::uint8_t, 32>(seed.data(), 32)));
}

Result<std::optional<State>> read_state(const fs::path& dir) {
  return read_record_file<State>(state_path(dir), "state.json", parse_state);
}

Result<std::optional<Status>> read_status(const fs::path& dir) {
  return read_record_file<Status>(status_path(dir), "status.json", parse_status);
}

Result<void> write_state(const fs::path& dir, const State& state) {
  return write_text(dir, state_path(dir), "state.json", FileKind::State, state_json(state));
}

Result<void> write_status(const fs::path& dir, const Status& status) {
  return write_text(dir, status_path(dir), "status.json", FileKind::Status, status_json(status));
}

Result<std::vector<StateDir>> read_links_folder(const StateDir& state_dir) {
  const fs::path links = links_path(state_dir.path);
  std::error_code ec;
  fs::directory_iterator it(links, ec);
  if (ec) {
    // No links folder yet means no bindings, not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<StateDir>();
    return fail(Error::from_code(ec).context("read the links folder"));
  }
  std::vector<StateDir> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing stops the scan; it is returned after the loop, so a half-read
    // folder is never reported as complete.
    if (ec) break;
    const fs::path entry = it->path();
    const std::string name = platform::file_name_text(entry);
    // The entry's own metadata: a link to a folder is not a folder here.
    const auto meta = platform::link_metadata(entry);
    const bool is_folder = meta && meta->type == platform::FileType::Directory;
    // Both tests are needed: a folder with a name that is not an id, and a file named like an id,
    // are both only logged and skipped.
    if (is_folder && is_agent_id(name)) {
      auto dir = binding_dir(state_dir, name);
      if (dir) found.push_back(std::move(*dir));
    } else {
      log::warn(log::logger(kFilesTarget), "not a binding folder; ignored",
                {{"entry", platform::path_text(entry)}});
    }
  }
  if (ec) return fail(Error::from_code(ec));
  // Sorted by path so the list does not depend on the order the system returns entries in.
  std::sort(found.begin(), found.end(),
            [](const StateDir& a, const StateDir& b) { return a.path < b.path; });
  return found;
}

bool is_agent_file(std::string_view name) {
  // Any name ending in ".tmp" counts, matching what temporary_path makes for the agent's files,
  // e.g. state.json gives state.tmp.
  return name == "agent.key" || name == "state.json" || name == "status.json" ||
         name.ends_with(".tmp");
}

Result<void> ensure_binding_dir(const StateDir& state_dir, const fs::path& binding) {
  // Created outermost first, each through ensure_state_dir, so a folder gets the state folder's
  // access only when this call made it; the first failure stops the rest.
  for (const fs::path& dir : {state_dir.path, links_path(state_dir.path), binding}) {
    if (auto made = ensure_state_dir(dir); !made) return made;
  }
  return {};
}

}  // namespace wendrel
