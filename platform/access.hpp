// Owners and access of the agent's folders and files.
//
// Each change stands for one fixed access-control list of the program. On this platform a list
// becomes an owner, a group and a mode, and any extended access entries are removed, so the file
// or folder ends with exactly the grants named and nothing else. A process without administrator
// rights cannot give files away: it changes only the mode and keeps itself as owner.
#pragma once

#include <filesystem>

#include "support/result.hpp"

namespace wendrel::platform {

enum class Access {
  // The state folder: SYSTEM and Administrators full, LOCAL SERVICE modify, Users read and
  // execute. Owner root, group the service's, mode 0775 (0755 when the service runs as root).
  StateDir,
  // A secret file: SYSTEM and Administrators full, LOCAL SERVICE read and delete (delete is the
  // folder's right), nobody else. Owner root, group the service's, mode 0640 (0600 when the
  // service runs as root).
  Secret,
  // What a file or folder inherits from a restricted state folder (LOCAL SERVICE modify, Users
  // read): a folder as StateDir, a file mode 0664 with group the service's (0644 when the service
  // runs as root). The owner is kept.
  Inherited,
  // The owner becomes Administrators (root); nothing else changes.
  OwnerAdministrators,
};

// Applies `access` to the file or folder at `path`. A link is never followed: a link, or anything
// that is neither a plain file nor a folder, is refused.
Result<void> change_access(const std::filesystem::path& path, Access access);

}  // namespace wendrel::platform
