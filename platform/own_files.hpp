// The user's own folders and files, safe also where other users may write: a folder only the
// user can write into, and files that are opened without following links and only when they are
// the user's plain files, created with mode 0600.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.hpp"

namespace wendrel::platform {

// True when `dir` is a folder (not a link) of this user that nobody else may write into.
bool is_own_private_folder(const std::filesystem::path& dir);

// Makes `dir` (mode 0700) unless it is there; true when it then is the user's private folder.
bool make_private_folder(const std::filesystem::path& dir);

// The user's private folder `{name}-{user id}` in the system's temporary folder. When another
// user, a link or a file holds that name, a new private folder `{name}-{user id}-XXXXXX` made
// there for this process (the same one for every later call). None when neither can be had.
std::optional<std::filesystem::path> private_temp_folder(std::string_view name);

// Opens the user's file at `path` for reading and writing, creating it with mode 0600; the
// descriptor, or -1. A link, a file of another owner or with other links, anything but a
// regular file, or a file others may read, is removed and replaced: the file is meant to sit in
// the user's own folder, where such an entry is debris.
int open_own_file(const std::filesystem::path& path);

// Writes `bytes` into the user's file at `path` (opened as `open_own_file` does), in place of
// its content or after it.
enum class OwnWrite { Replace, Append };
Result<void> write_own_file(const std::filesystem::path& path, std::string_view bytes,
                            OwnWrite how);

}  // namespace wendrel::platform
