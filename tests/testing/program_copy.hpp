// Puts a built program at another path (a hard link where the file system allows it, else a
// copy), executable by every user, as an installation or another user's run needs it.
#pragma once

#include <filesystem>

namespace wendrel::testing {

inline void place_program(const std::filesystem::path& built, const std::filesystem::path& at) {
  std::filesystem::create_directories(at.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(built, at, linked);
  if (linked) std::filesystem::copy_file(built, at);
  std::filesystem::permissions(at, std::filesystem::perms(0755));
}

}  // namespace wendrel::testing
