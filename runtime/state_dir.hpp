// Where the state folder lies, and how it is taken back from other accounts before a secret is
// written into it or the service is registered.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/file_lock.hpp"
#include "support/result.hpp"

namespace wendrel {

// The state folder, or a binding folder below it.
struct StateDir {
  std::filesystem::path path;
  // True only for the state folder as the service's link pipe server holds it: the take-back is
  // then reduced to making sure the folder exists. Binding folders carry the flag of the state
  // folder they were derived from.
  bool in_service = false;
};

// The folder "Wendrel" under ProgramData; `in_service` false.
StateDir default_state_dir();

// Makes the state folder safe to hold a secret: refuses links, moves a folder created by another
// account aside, gives the folder its fixed owner and access, and walks its content (planted agent
// files deleted, anything else untrusted refused). With `in_service` set only makes sure the folder
// exists. Errors: "create {path}" (no further context), or under `platform::take_back_context`
// (on Windows "take back the state directory (run as administrator / root)"): "{path} is a link
// or junction", "{path} was created by another
// account and cannot be moved aside ({cause}); remove it as an administrator", the tree check's
// errors, `platform::access_change_failed`.
Result<void> secure_state_dir(const StateDir& dir);

// The file in the state folder whose lock the agent serving the folder holds.
inline constexpr const char* kStateLockFile = "agent.lock";

// Claims the existing state folder `dir` for this process, which then serves its bindings: only
// one agent (`run` or the service) may, or the two would each heartbeat for the same links. Held
// until the lock goes. Error when another agent holds it: "another agent (process {pid}) serves
// {dir} already; stop it first (`wendrel stop` for the service)" (without the process id when
// the system cannot tell it); else "lock {dir}/agent.lock" over the system's error.
Result<platform::FileLock> lock_state_dir(const std::filesystem::path& dir);

// Whether an agent serves `dir` now (holds its lock), told without opening the lock file, so any
// user may ask. The status files of a folder no agent serves are what the last one left.
bool state_dir_served(const std::filesystem::path& dir);

// Creates one folder (not its parents) with the state folder's owner and access from the start.
// Fails with the system's error, e.g. when the folder exists.
Result<void> create_dir_with_sddl(const std::filesystem::path& dir);

// Whether `path` (not followed if it is a link) is owned by SYSTEM, Administrators, LOCAL SERVICE
// or TrustedInstaller.
Result<bool> owner_is_trusted(const std::filesystem::path& path);

// Walks the content of a state folder (`depth` 0), its `links` folder (1) or a binding folder (2):
// untrusted agent files are deleted with a warning, trusted entries get the fixed owner and access,
// anything unexpected or untrusted stops the walk with an error.
Result<void> check_state_tree(const std::filesystem::path& dir, std::uint8_t depth);

// The name a state folder created by another account is moved to: "{name}.untrusted-{unix_secs}"
// beside it.
std::filesystem::path aside_path(const std::filesystem::path& dir, std::uint64_t unix_secs);

}  // namespace wendrel
