/*
 * Prepares the state folder to hold secrets and claims it for one agent. `secure_state_dir` either
 * only calls `ensure_state_dir` (service) or creates the folder and runs `take_back`. `take_back`
 * refuses a link, moves a folder owned by an untrusted account aside and recreates it, fixes its
 * owner and access, then starts `check_state_tree`. That walk recurses from the state folder
 * (depth 0) through `links` (1) into binding folders (2), fixing or deleting entries by owner.
 * `lock_state_dir` and `state_dir_served` both work on the `agent.lock` file inside the folder.
 */
#include "runtime/state_dir.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/access.hpp"
#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_text.hpp"
#include "platform/texts.hpp"
#include "runtime/atomic_write.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/log.hpp"
#include "support/clock.hpp"

namespace wendrel {
namespace {

constexpr std::string_view kLogTarget = "wendrel_agent::files::platform";

// The only owners accepted; any other owner gets a folder moved aside, an agent file deleted, or
// anything else refused.
constexpr std::array<std::string_view, 4> kTrustedOwners = {
    platform::kSystemSid,
    platform::kAdministratorsSid,
    platform::kLocalServiceSid,
    platform::kTrustedInstallerSid,
};

std::string text(const std::filesystem::path& path) {
  return platform::path_text(path);
}

Error plain(std::string message) {
  return Error(std::move(message));
}

// The owner becomes Administrators, then the access becomes what the state folder hands down.
Result<void> own_and_reset(const std::filesystem::path& path) {
  // The owner is changed first; if that fails, the access is left as it was.
  if (auto r = apply_access(path, platform::Access::OwnerAdministrators); !r) return r;
  return apply_access(path, platform::Access::Inherited);
}

// A secret, or a temporary file that may hold one: its access never passes through the
// folder's, which lets every user read. The lock file keeps a secret's access too: whoever can
// open it can hold the lock and keep the agent from starting.
bool holds_secret(std::string_view name) {
  // Exact, case-sensitive match on the bare file name; `kStateLockFile` is "agent.lock".
  return name == "agent.key" || name == "agent.tmp" || name == kStateLockFile;
}

Result<void> take_back(const std::filesystem::path& dir) {
  // Created only when missing, because `create_dir_with_sddl` fails on an existing folder.
  if (!platform::exists(dir)) {
    if (auto r = create_dir_with_sddl(dir); !r) return r;
  }
  auto meta = platform::link_metadata(dir);
  if (!meta) return meta.failure();
  // Links are refused before the owner check, so a link is never moved aside.
  if (meta->type == platform::FileType::Link)
    return fail(plain(text(dir) + " is a link or junction"));

  auto trusted = owner_is_trusted(dir);
  if (!trusted) return trusted.failure();
  if (!*trusted) {
    // For example, folder `Wendrel` and time 12345 give the sibling `Wendrel.untrusted-12345`.
    const std::filesystem::path aside = aside_path(dir, unix_now());
    if (auto r = platform::move_no_replace(dir, aside); !r) {
      return fail(plain(text(dir) + " was created by another account and cannot be moved aside (" +
                        r.error().display() + "); remove it as an administrator"));
    }
    log::warn(log::logger(kLogTarget),
              "state directory was not created by an administrator; moved aside",
              {{"dir", text(dir)}, {"aside", text(aside)}});
    // The replacement folder gets the state folder's owner and access when it is created.
    if (auto r = create_dir_with_sddl(dir); !r) return r;
  }

  if (auto r = apply_access(dir, platform::Access::OwnerAdministrators); !r) return r;
  if (auto r = restrict_state_dir(dir); !r) return r;
  // Depth 0 means the walk starts at the state folder's own content.
  return check_state_tree(dir, 0);
}

}  // namespace

StateDir default_state_dir() {
  const std::filesystem::path program_data =
      platform::known_folder_path(platform::KnownFolder::ProgramData)
          .value_or(platform::program_data_fallback());
  return StateDir{program_data / "Wendrel", false};
}

std::filesystem::path aside_path(const std::filesystem::path& dir, std::uint64_t unix_secs) {
  std::filesystem::path folder = dir;
  // A trailing separator leaves an empty file name, so "…/Wendrel/" is first cut to "…/Wendrel"; a
  // bare root has no relative path and stays unchanged.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  const std::string name = platform::file_name_text(folder);
  return folder.parent_path() / (name + ".untrusted-" + std::to_string(unix_secs));
}

Result<void> secure_state_dir(const StateDir& dir) {
  // In the service only existence is ensured; no creation of parents, take-back or tree walk
  // happens here.
  if (dir.in_service) return ensure_state_dir(dir.path);
  if (auto r = platform::create_directories(dir.path); !r) {
    return fail(std::move(r).error().context("create " + text(dir.path)));
  }
  if (auto r = take_back(dir.path); !r) {
    return fail(std::move(r).error().context(std::string(platform::take_back_context())));
  }
  return {};
}

Result<void> create_dir_with_sddl(const std::filesystem::path& dir) {
  return platform::create_directory(dir, platform::Access::StateDir);
}

Result<bool> owner_is_trusted(const std::filesystem::path& path) {
  auto sid = platform::owner_sid(path);
  if (!sid) return sid.failure();
  for (const std::string_view trusted : kTrustedOwners) {
    if (*sid == trusted) return true;
  }
  return false;
}

Result<void> check_state_tree(const std::filesystem::path& dir, std::uint8_t depth) {
  auto names = platform::list_directory(dir);
  if (!names) return names.failure();

  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& entry_name : *names) {
    const std::filesystem::path path = dir / entry_name;
    auto meta = platform::link_metadata(path);
    if (!meta) return meta.failure();
    if (meta->type == platform::FileType::Link) {
      return fail(plain(text(path) + " is a link or junction"));
    }
    const std::string name = platform::file_name_text(path);
    const bool directory = meta->type == platform::FileType::Directory;
    if (depth == 0 && directory && name == "links") {
      folders.push_back(path);
    } else if (depth == 1) {
      // At depth 1 every entry must be a folder named as an agent id; nothing else is allowed in
      // `links`.
      if (!directory || !is_agent_id(name)) return fail(plain(text(path) + " is not a plain file"));
      folders.push_back(path);
    } else if (meta->type == platform::FileType::Regular) {
      files.push_back(path);
    } else {
      // A folder where none belongs, or a device, pipe or socket.
      return fail(plain(text(path) + " is not a plain file"));
    }
  }

  // Every file's owner is settled before any access changes. A refused file ends the walk, but
  // agent files deleted earlier in the loop stay deleted.
  std::vector<std::filesystem::path> kept;
  for (const std::filesystem::path& path : files) {
    auto trusted = owner_is_trusted(path);
    if (!trusted) return trusted.failure();
    if (*trusted) {
      kept.push_back(path);
      continue;
    }
    // An untrusted file is deleted only if it is a known agent file; any other untrusted file
    // stops the walk.
    if (!is_agent_file(platform::file_name_text(path))) {
      return fail(plain(text(path) + " was not written by an administrator or the service"));
    }
    log::warn(log::logger(kLogTarget),
              "planted agent file (not written by an administrator or the service) deleted",
              {{"file", text(path)}});
    if (auto r = platform::remove_file(path); !r) return r;
  }

  for (const std::filesystem::path& path : kept) {
    // Secret files keep Administrators as owner and a restricted access instead of inheriting the
    // folder's readable one.
    if (holds_secret(platform::file_name_text(path))) {
      if (auto r = apply_access(path, platform::Access::OwnerAdministrators); !r) return r;
      if (auto r = restrict_file(path); !r) return r;
    } else {
      if (auto r = own_and_reset(path); !r) return r;
    }
  }

  // Folders are handled after the files, each checked for owner, reset, then walked one level
  // deeper.
  for (const std::filesystem::path& path : folders) {
    auto trusted = owner_is_trusted(path);
    if (!trusted) return trusted.failure();
    if (!*trusted) {
      return fail(plain(text(path) + " was not created by an administrator or the service"));
    }
    if (auto r = own_and_reset(path); !r) return r;
    if (auto r = check_state_tree(path, static_cast<std::uint8_t>(depth + 1)); !r) return r;
  }
  return {};
}

Result<platform::FileLock> lock_state_dir(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kStateLockFile;
  auto taken = platform::FileLock::take(file);
  if (taken) return taken;
  // Only a `LockHeld` detail means another holder; any other failure is passed on with the lock
  // file's path as context.
  const platform::LockHeld* held = taken.error().detail<platform::LockHeld>();
  if (held == nullptr) return fail(std::move(taken).error().context("lock " + text(file)));
  // The process id is shown only when the system reports the holder.
  const std::string who = held->holder
                              ? "another agent (process " + std::to_string(*held->holder) + ")"
                              : std::string("another agent");
  return fail(Error(who + " serves " + text(dir) +
                    " already; stop it first (`wendrel stop` for the service)"));
}

bool state_dir_served(const std::filesystem::path& dir) {
  // Only asks whether the lock is held, so no lock is taken.
  return platform::FileLock::is_held(dir / kStateLockFile);
}

}  // namespace wendrel
