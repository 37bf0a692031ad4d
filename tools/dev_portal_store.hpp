// The dev portal's data folder: its pass-signing key and the agents it knows.
//
//   portal.key   the portal's Ed25519 seed, 64 hexadecimal digits (made on first start)
//   agents.json  the agents, a JSON array of agent objects (see `dev_agent_json`)
//
// Not thread-safe: the portal holds its lock around every use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/binding_files.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel::dev {

// One enrolled agent and the configuration the portal answers its heartbeats with. The agent
// id is the hexadecimal text of the agent's public key, against which heartbeats are checked.
struct DevAgent {
  std::string agent_id;
  std::uint64_t database_id = 1;
  std::string database_name = "dev database";
  std::string name;
  std::string mode = "self";
  std::vector<std::string> allow;
  // None: the portal's own key.
  std::optional<std::vector<SigningKey>> signing_keys;
  std::vector<std::string> relay_urls;
  bool revoked = false;
};

// {"kid", "public_key_hex"}.
OrderedJson signing_key_json(const SigningKey& key);

// {"agent_id", "database_id", "database_name", "name", "mode", "allow", "signing_keys" (null
// for the portal's own key), "relay_urls", "revoked"}.
OrderedJson dev_agent_json(const DevAgent& agent);

// An array of texts; `field` names it in errors.
Result<std::vector<std::string>> text_list(const Json& value, std::string_view field);

// `agent` with the members present in `changes` (an object of the members above) taken over;
// "agent_id" must be absent or equal. Errors name the member that does not read.
Result<DevAgent> apply_agent_changes(DevAgent agent, const Json& changes);

class DevPortalStore {
 public:
  // Opens the folder, creating it, the key and an empty agent list when missing.
  static Result<DevPortalStore> open(const std::filesystem::path& dir);
  // A store that keeps nothing on disk, with a fresh key (tests).
  static DevPortalStore in_memory();

  const SigningKeyPair& key() const { return key_; }
  // The portal's key as agents are told it: kid "dev-" and the first 8 digits of the key.
  SigningKey signing_key() const;

  std::optional<DevAgent> agent(std::string_view agent_id) const;
  std::vector<DevAgent> agents() const;
  // Adds or replaces the agent and saves the list.
  Result<void> put(const DevAgent& agent);
  // Forgets the agent and saves the list; false when there was none.
  Result<bool> erase(std::string_view agent_id);

 private:
  DevPortalStore(std::filesystem::path dir, SigningKeyPair key)
      : dir_(std::move(dir)), key_(std::move(key)) {}
  Result<void> save() const;

  std::filesystem::path dir_;  // empty: in memory
  SigningKeyPair key_;
  std::map<std::string, DevAgent, std::less<>> agents_;
};

}  // namespace wendrel::dev
