/*
 * Loads the binding folders that `read_links_folder` lists, keeping only those whose `agent.key`
 * and `state.json` both read and both name the folder. It also moves an older link's key and
 * `state.json` from the top of the state folder into their binding folder, and deletes one binding
 * folder by removing its agent files and then the folder. Each function works only from the
 * `StateDir` it is given and the readers and writers of `binding_files`; nothing is kept between
 * calls.
 */
#include "runtime/bindings.hpp"

#include <filesystem>
#include <utility>

#include "runtime/log.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "support/hex.hpp"

namespace wendrel {
namespace fs = std::filesystem;

namespace {

// Log target for the loader's warnings about skipped folders.
constexpr std::string_view kFilesTarget = "wendrel_agent::files";

// A plain file, following links.
bool is_file(const fs::path& path) {
  auto meta = platform::metadata(path);
  return meta && meta->type == platform::FileType::Regular;
}

std::string public_key_text(const SigningKeyPair& key) {
  return to_hex(key.public_key());
}

// Whether the binding folder's own `agent.key` reads and belongs to `agent_id`.
bool holds_key_of(const fs::path& binding, std::string_view agent_id) {
  // A key that fails to read or is absent counts as not held, so the caller then moves the top key
  // over it.
  auto key = read_agent_key(binding);
  return key && *key && public_key_text(**key) == agent_id;
}

}  // namespace

Result<std::vector<LoadedBinding>> load_bindings(const StateDir& state_dir) {
  auto folders = read_links_folder(state_dir);
  if (!folders) return std::move(folders).failure();
  const auto files = log::logger(kFilesTarget);
  std::vector<LoadedBinding> loaded;
  for (StateDir& dir : *folders) {
    const std::string name = platform::file_name_text(dir.path);
    auto key = read_agent_key(dir.path);
    auto state = read_state(dir.path);
    // A read error skips only this folder, and the others still load; when both files fail, only
    // the key's error is logged.
    if (!key || !state) {
      const Error& error = !key ? key.error() : state.error();
      log::warn(files, "binding unreadable: " + error.display(), {{"binding", name}});
      continue;
    }
    if (!*key || !*state) continue;  // being enrolled, revoked or emptied
    // Both the state's `agent_id` and the hex text of the key's public key must equal the folder
    // name, so a folder renamed or copied under another id is not loaded.
    if ((*state)->agent_id != name || public_key_text(**key) != name) {
      log::warn(files, "agent.key or state.json names another agent; binding ignored",
                {{"binding", name}});
      continue;
    }
    loaded.push_back(LoadedBinding{std::move(dir), std::move(**state), std::move(**key)});
  }
  return loaded;
}

Result<std::optional<std::string>> migrate_legacy_link(const StateDir& state_dir) {
  const fs::path& top = state_dir.path;
  auto state = read_state(top);
  if (!state) return std::move(state).failure();
  // No top `state.json` means there is no older link, which is not an error.
  if (!*state) return std::optional<std::string>();
  const std::string agent_id = (*state)->agent_id;
  auto binding = binding_dir(state_dir, agent_id);
  if (!binding)
    return fail(std::move(binding).error().context("state.json in the state directory"));
  const fs::path& folder = binding->path;

  const fs::path top_key = agent_key_path(top);
  const bool has_top_key = is_file(top_key);
  // A top key must name the same agent as the top `state.json`. Without a top key, the state is
  // moved only when the binding folder already has an `agent.key` file, so a moved state never
  // lands without a key.
  if (has_top_key) {
    auto key = read_agent_key(top);
    if (!key) return std::move(key).failure();
    if (!*key) return fail(Error("agent.key vanished", ErrorKind::NotFound));
    if (public_key_text(**key) != agent_id) {
      return fail(Error("agent.key and state.json in " + platform::path_text(top) +
                            " name different agents; not moved",
                        ErrorKind::InvalidData));
    }
  } else if (!is_file(agent_key_path(folder))) {
    return std::optional<std::string>();  // no key anywhere: the top state.json stays
  }

  // The folders are created only after every check has passed, so a refused move leaves nothing
  // new behind.
  if (auto made = ensure_binding_dir(state_dir, folder); !made) return std::move(made).failure();

  if (has_top_key) {
    // The top key is dropped only when the binding holds the very same key: a key there that
    // does not read or names another agent can never serve this binding, and the top key is
    // then the only one that can, so it takes that key's place.
    if (holds_key_of(folder, agent_id)) {
      if (auto removed = platform::remove_file(top_key); !removed) {
        return fail(std::move(removed).error().context("remove the old agent.key"));
      }
    } else if (auto moved = platform::rename_replace(top_key, agent_key_path(folder)); !moved) {
      return fail(std::move(moved).error().context("move agent.key into its binding"));
    }
  }
  // `state.json` moves last. If the key step fails, the top `state.json` stays, and a later call
  // runs the move again from there.
  if (auto moved = platform::rename_replace(state_path(top), state_path(folder)); !moved) {
    return fail(std::move(moved).error().context("move state.json into its binding"));
  }
  return std::optional<std::string>(agent_id);
}

Result<bool> remove_binding_dir(const StateDir& state_dir, std::string_view agent_id) {
  auto binding = binding_dir(state_dir, agent_id);
  if (!binding) return std::move(binding).failure();
  const fs::path& folder = binding->path;
  const std::string folder_text = platform::path_text(folder);

  // Uses `link_metadata` rather than `metadata`, so a link in the folder's place is refused
  // instead of followed.
  auto meta = platform::link_metadata(folder);
  if (!meta) {
    // A missing folder gives false rather than an error, so repeating a removal is harmless.
    if (meta.error().kind() == ErrorKind::NotFound) return false;
    return fail(std::move(meta).error().context("look at " + folder_text));
  }
  if (meta->type != platform::FileType::Directory) {
    return fail(Error(folder_text + " is not a binding folder", ErrorKind::InvalidInput));
  }

  auto names = platform::list_directory(folder);
  if (!names) return fail(std::move(names).error().context("read " + folder_text));
  for (const fs::path& name : *names) {
    const fs::path entry = folder / name.filename();
    // Only regular agent files are removed. Any other entry stays, which makes `remove_directory`
    // below fail, so a folder with other content is never deleted.
    if (!is_agent_file(platform::file_name_text(entry))) continue;
    auto entry_meta = platform::link_metadata(entry);
    if (!entry_meta || entry_meta->type != platform::FileType::Regular) continue;
    if (auto removed = platform::remove_file(entry); !removed) {
      return fail(std::move(removed).error().context("remove " + platform::path_text(entry)));
    }
  }
  if (auto removed = platform::remove_directory(folder); !removed) {
    return fail(std::move(removed).error().context("remove " + folder_text));
  }
  return true;
}

}  // namespace wendrel
