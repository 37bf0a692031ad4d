// Atomic writes of the agent's files and the access of the folders and secret files it creates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/access.hpp"
#include "support/result.hpp"

namespace wendrel {

// What a file holds; only a secret gets an access list of its own.
enum class FileKind {
  Secret,  // agent.key
  State,   // state.json
  Status,  // status.json and the logging-on marker
};

// Creates `dir` with its missing parents; only when this call created it, gives it the state
// folder's access. Errors: "create {dir}" (cause: the system's error), "restrict the state
// directory".
Result<void> ensure_state_dir(const std::filesystem::path& dir);

// Writes `bytes` to a temporary file beside `target` (its extension replaced by "tmp"), flushes it,
// moves it over `target` and flushes the folder, so a completed write survives a power loss. A
// secret file is created with its final owner and access before any byte is written. The error has
// no context of its own: callers add "write state.json" etc.
Result<void> write_file_atomic(const std::filesystem::path& target,
                               std::span<const std::uint8_t> bytes, FileKind kind);

// The temporary path `write_file_atomic` uses for `target`.
std::filesystem::path temporary_path(const std::filesystem::path& target);

// Applies one of the fixed access changes (owner, access list) to `path`; a link is refused.
// Error: `platform::access_change_failed` (on Windows "icacls failed: {path}: {cause}").
Result<void> apply_access(const std::filesystem::path& path, platform::Access access);

// A secret file's access: SYSTEM and Administrators full control, LOCAL SERVICE read and delete,
// nobody else. Errors as apply_access.
Result<void> restrict_file(const std::filesystem::path& file);

// A state folder's access: SYSTEM and Administrators full control, LOCAL SERVICE modify, Users
// read and execute, inherited by what is created in it. Errors as apply_access.
Result<void> restrict_state_dir(const std::filesystem::path& dir);

}  // namespace wendrel
