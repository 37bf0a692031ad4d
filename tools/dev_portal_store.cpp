/*
 * Keeps the dev portal's signing seed and its agent list in one folder, and turns agents into JSON
 * and back. `open` creates the folder, loads the seed or generates and saves a new one, then
 * rebuilds every agent in agents.json by applying its object to a default `DevAgent`. `put` and
 * `erase` change the in-memory map first and then rewrite agents.json whole through `save`. A
 * store with an empty folder path never touches disk. Agents sit in a map keyed by agent id, so
 * `agents()` and the saved file both follow id order.
 */
#include "tools/dev_portal_store.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

#include "runtime/heartbeat.hpp"
#include "support/hex.hpp"

namespace wendrel::dev {
namespace {

namespace fs = std::filesystem;

Error bad(std::string message) {
  return Error(std::move(message), ErrorKind::InvalidInput);
}

// Reads the whole file as bytes. Any failure to open it is reported as NotFound, whatever the
// cause.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("cannot read " + path.string(), ErrorKind::NotFound));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` beside `path` and moves it over; a secret is readable by its owner only before
// any byte is written.
Result<void> write_text(const fs::path& path, std::string_view text, bool secret = false) {
  // The text goes to "<path>.tmp" and is then renamed over `path`, so a failed write leaves the
  // previous file as it was.
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (secret) {
      std::error_code ec;
      fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, ec);
      if (ec) return fail(Error::from_code(ec).context("cannot restrict " + temporary.string()));
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // This one check also catches a stream that never opened, because writing to it fails as well.
    if (!out) return fail(Error("cannot write " + temporary.string()));
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail(Error::from_code(ec).context("cannot replace " + path.string()));
  return {};
}

}  // namespace

// Fails on the first element that is not text, naming `field`. An empty array gives an empty list.
Result<std::vector<std::string>> text_list(const Json& value, std::string_view field) {
  if (!value.is_array()) return fail(bad("`" + std::string(field) + "` must be an array"));
  std::vector<std::string> out;
  for (const Json& element : value) {
    auto text = json_text(element, field);
    if (!text) return std::move(text).failure();
    out.push_back(std::move(*text));
  }
  return out;
}

OrderedJson signing_key_json(const SigningKey& key) {
  OrderedJson json = OrderedJson::object();
  json["kid"] = key.kid;
  json["public_key_hex"] = key.public_key_hex;
  return json;
}

OrderedJson dev_agent_json(const DevAgent& agent) {
  OrderedJson json = OrderedJson::object();
  json["agent_id"] = agent.agent_id;
  json["database_id"] = agent.database_id;
  json["database_name"] = agent.database_name;
  json["name"] = agent.name;
  json["mode"] = agent.mode;
  json["allow"] = agent.allow;
  // An absent key list is written as null. `apply_agent_changes` reads null back as a reset, so
  // saving and loading keep the difference between "none" and an empty list.
  if (agent.signing_keys) {
    OrderedJson keys = OrderedJson::array();
    for (const auto& key : *agent.signing_keys)
      keys.push_back(signing_key_json(key));
    json["signing_keys"] = std::move(keys);
  } else {
    json["signing_keys"] = nullptr;
  }
  json["relay_urls"] = agent.relay_urls;
  json["revoked"] = agent.revoked;
  return json;
}

// `agent` is taken by value, so the caller's copy stays as it was when a member fails. Members
// missing from `changes` keep their current values. For example, {"name":"b"} renames an agent and
// leaves its keys, URLs and flags alone.
Result<DevAgent> apply_agent_changes(DevAgent agent, const Json& changes) {
  if (!changes.is_object()) return fail(bad("an agent is a JSON object"));
  for (const auto& [member, value] : changes.items()) {
    if (member == "agent_id") {
      auto id = json_text(value, member);
      if (!id) return std::move(id).failure();
      // An agent that already has an id may repeat it but not change it. A default agent with an
      // empty id accepts any valid id.
      if (!agent.agent_id.empty() && *id != agent.agent_id) {
        return fail(bad("`agent_id` cannot be changed"));
      }
      if (!is_agent_id(*id)) return fail(bad("not an agent id: " + *id));
      agent.agent_id = std::move(*id);
    } else if (member == "database_id") {
      // UINT64_MAX as the limit lets any unsigned 64-bit value through.
      auto n = json_unsigned(value, UINT64_MAX, member);
      if (!n) return std::move(n).failure();
      agent.database_id = *n;
    } else if (member == "database_name" || member == "name" || member == "mode") {
      auto text = json_text(value, member);
      if (!text) return std::move(text).failure();
      // Picks, by reference, which of the three text fields this member sets.
      std::string& slot = member == "database_name" ? agent.database_name
                          : member == "name"        ? agent.name
                                                    : agent.mode;
      slot = std::move(*text);
    } else if (member == "allow" || member == "relay_urls") {
      auto list = text_list(value, member);
      if (!list) return std::move(list).failure();
      (member == "allow" ? agent.allow : agent.relay_urls) = std::move(*list);
    } else if (member == "signing_keys") {
      if (value.is_null()) {
        agent.signing_keys.reset();
      } else {
        auto keys = signing_keys_from_value(value);
        if (!keys) return std::move(keys).failure();
        agent.signing_keys = std::move(*keys);
      }
    } else if (member == "revoked") {
      auto flag = json_boolean(value, member);
      if (!flag) return std::move(flag).failure();
      agent.revoked = *flag;
    } else {
      return fail(bad("unknown member `" + member + "`"));
    }
  }
  // Loaded entries start from `DevAgent{}`, so any entry without "agent_id" is rejected here.
  if (agent.agent_id.empty()) return fail(bad("`agent_id` is required"));
  return agent;
}

Result<DevPortalStore> DevPortalStore::open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::from_code(ec).context("cannot create " + dir.string()));

  const fs::path key_path = dir / "portal.key";
  std::optional<SigningKeyPair> key;
  if (fs::exists(key_path)) {
    auto text = read_text(key_path);
    if (!text) return std::move(text).failure();
    // Trailing line ends are stripped because the seed is written with a closing "\n".
    std::string digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
      digits.pop_back();
    auto seed = decode_hex(digits);
    if (!seed) return fail(bad(key_path.string() + " does not hold 64 hexadecimal digits"));
    key.emplace(std::span<const std::uint8_t, 32>(seed->data(), 32));
  } else {
    key.emplace(SigningKeyPair::generate());
    // Written owner-only, as hex digits followed by one newline.
    auto written = write_text(key_path, to_hex(key->seed().span()) + "\n", /*secret=*/true);
    if (!written) return std::move(written).failure();
  }

  DevPortalStore store(dir, std::move(*key));
  const fs::path agents_path = dir / "agents.json";
  if (fs::exists(agents_path)) {
    auto text = read_text(agents_path);
    if (!text) return std::move(text).failure();
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_array()) {
      return fail(bad(agents_path.string() + " is not a JSON array of agents"));
    }
    for (const Json& one : *parsed) {
      // Members left out of an entry take the `DevAgent` defaults, such as database_id 1 and mode
      // "self".
      auto agent = apply_agent_changes(DevAgent{}, one);
      if (!agent) return fail(std::move(agent).error().context("read " + agents_path.string()));
      // When two entries share an id, the later one replaces the earlier.
      store.agents_[agent->agent_id] = std::move(*agent);
    }
  }
  return store;
}

DevPortalStore DevPortalStore::in_memory() {
  return DevPortalStore({}, SigningKeyPair::generate());
}

SigningKey DevPortalStore::signing_key() const {
  const std::string hex = to_hex(key_.public_key());
  // Example: a public key whose hex text starts "a1b2c3d4" gets the kid "dev-a1b2c3d4" and carries
  // the full hex text.
  return SigningKey{"dev-" + hex.substr(0, 8), hex};
}

std::optional<DevAgent> DevPortalStore::agent(std::string_view agent_id) const {
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::vector<DevAgent> DevPortalStore::agents() const {
  std::vector<DevAgent> out;
  for (const auto& [id, agent] : agents_)
    out.push_back(agent);
  return out;
}

Result<void> DevPortalStore::put(const DevAgent& agent) {
  // The map is updated before saving, so if `save` fails the change stays in memory but not on
  // disk. `erase` behaves the same way.
  agents_[agent.agent_id] = agent;
  return save();
}

Result<bool> DevPortalStore::erase(std::string_view agent_id) {
  const auto it = agents_.find(agent_id);
  // An unknown id returns false without rewriting the file.
  if (it == agents_.end()) return false;
  agents_.erase(it);
  if (auto saved = save(); !saved) return saved.failure();
  return true;
}

Result<void> DevPortalStore::save() const {
  if (dir_.empty()) return {};
  OrderedJson list = OrderedJson::array();
  for (const auto& [id, agent] : agents_)
    list.push_back(dev_agent_json(agent));
  auto text = write_json(list, JsonStyle::Pretty);
  if (!text) return std::move(text).failure();
  // The whole list is rewritten as pretty JSON with a closing newline, through the same
  // temporary-file-and-rename path.
  return write_text(dir_ / "agents.json", *text + "\n");
}

}  // namespace wendrel::dev
