// Puts a built program at another path (a hard link where the file system allows it, else a
// copy), executable by every user, as an installation or another user's run needs it; the window
// module built beside it goes beside it too.
#pragma once

#include <filesystem>

namespace wendrel::testing {

// Places one file.
inline void place_file(const std::filesystem::path& built, const std::filesystem::path& at) {
  std::filesystem::create_directories(at.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(built, at, linked);
  if (linked) std::filesystem::copy_file(built, at);
  std::filesystem::permissions(at, std::filesystem::perms(0755));
}

inline void place_program(const std::filesystem::path& built, const std::filesystem::path& at) {
  place_file(built, at);
  const auto module = built.parent_path() / "wendrel-window.so";
  if (std::filesystem::exists(module)) place_file(module, at.parent_path() / module.filename());
}

}  // namespace wendrel::testing
