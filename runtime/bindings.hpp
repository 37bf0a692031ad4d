// Which binding folders are usable, the move of an older single link into a binding folder of its
// own, and the removal of one binding folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/binding_files.hpp"
#include "runtime/state_dir.hpp"
#include "support/crypto.hpp"
#include "support/result.hpp"

namespace wendrel {

// One usable binding folder: its state's `agent_id` and the hexadecimal text of its key's public
// key both equal the folder's name.
struct LoadedBinding {
  StateDir dir;
  State state;
  SigningKeyPair key;
};

// The usable bindings under `links`, in ascending order of agent id. A folder whose key or state
// cannot be read is skipped with the warning "binding unreadable: {error}"; one whose key or
// state names another agent with "agent.key or state.json names another agent; binding ignored";
// one without key or state silently. Error: "read the links folder" (from `read_links_folder`).
Result<std::vector<LoadedBinding>> load_bindings(const StateDir& state_dir);

// Moves the link an older version kept at the top of the state folder (`agent.key` and
// `state.json`) into its binding folder; returns its agent id, or none when there is nothing to
// move. The top `agent.key` is deleted only when the binding folder already holds the same key;
// otherwise it is moved there (replacing a key that cannot serve the binding).
// Errors: the readers' errors; "state.json in the state directory: not an agent id: {id}";
// "agent.key vanished"; "agent.key and state.json in {dir} name different agents; not moved";
// the folder creation's errors; "remove the old agent.key", "move agent.key into its binding",
// "move state.json into its binding" (cause: the system's error).
Result<std::optional<std::string>> migrate_legacy_link(const StateDir& state_dir);

// Deletes the binding folder of `agent_id`: its agent files (`agent.key`, `state.json`,
// `status.json`, "*.tmp"), then the folder, which must then be empty. True when removed, false
// when there was no folder. Errors: "not an agent id: {id}", "look at {path}",
// "{path} is not a binding folder" (a link or anything but a folder; nothing deleted),
// "read {path}", "remove {path}".
Result<bool> remove_binding_dir(const StateDir& state_dir, std::string_view agent_id);

}  // namespace wendrel
