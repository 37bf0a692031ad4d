// File and folder operations the agent's state files need.
//
// Errors carry the system's error text (Error::from_code) and no context: callers add theirs.
// Missing files give ErrorKind::NotFound.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "platform/access.hpp"
#include "platform/native_handle.hpp"
#include "support/result.hpp"

namespace wendrel::platform {

enum class FileType {
  Regular,
  Directory,
  Link,   // a symbolic link (only seen when links are not followed)
  Other,  // device, pipe, socket
};

struct Metadata {
  FileType type = FileType::Other;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // permission bits only (07777)
  std::uint64_t size = 0;
};

// Metadata of what `path` names, following links.
Result<Metadata> metadata(const std::filesystem::path& path);
// Metadata of the entry `path` itself; a link is not followed.
Result<Metadata> link_metadata(const std::filesystem::path& path);
// True when `path` can be looked at, following links; any failure counts as absent.
bool exists(const std::filesystem::path& path);

// The names of the folder's entries ("." and ".." left out), in the order the system gives them.
Result<std::vector<std::filesystem::path>> list_directory(const std::filesystem::path& dir);

// Creates `dir` and every missing parent (mode 0755 at most). Succeeds when `dir` already is a
// folder (following links); fails when a part of it is something else.
Result<void> create_directories(const std::filesystem::path& dir);
// Creates one folder, its parent must exist, with `access` in place before anyone else can use
// it. Fails (ErrorKind::Other, "File exists") when anything is at `dir` already.
Result<void> create_directory(const std::filesystem::path& dir, Access access);

// Moves `from` to `to` within one file system, replacing a file at `to`.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Moves `from` to `to` within one file system; fails when anything is at `to` already.
Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file (a link itself, never its target).
Result<void> remove_file(const std::filesystem::path& path);
// Deletes an empty folder.
Result<void> remove_directory(const std::filesystem::path& dir);
// Flushes the folder's entries to the disk, so a rename in it survives a power loss.
Result<void> sync_directory(const std::filesystem::path& dir);

// The whole content of a file, following links.
Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);

// Opens `path` for appending, creating it when missing; not inherited by child processes. Null
// with errno set when it fails.
std::FILE* open_append(const std::filesystem::path& path);

// A file created by this process, open for writing. Closed when dropped.
class NewFile {
 public:
  // Creates `path` for writing; fails when anything is there already, a link included. The file
  // starts with owner the process and mode 0600 (Access::Secret) or 0644 (Access::Inherited), so
  // it is never wider than its final access.
  static Result<NewFile> create(const std::filesystem::path& path, Access access);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Applies `access` to the open file (see change_access).
  Result<void> change_access(Access access);
  // Writes all of `bytes`.
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  // Flushes the file's content and metadata to the disk.
  Result<void> sync();
  // Closes the file; the error of the close, if any.
  Result<void> close();

 private:
#if defined(_WIN32)
  NewFile(NativeHandle fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  NativeHandle fd_ = kNoHandle;
  std::filesystem::path path_;  // the access of an open file changes through its name there
#else
  explicit NewFile(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_ = kNoHandle;
#endif
};

}  // namespace wendrel::platform
