// An exclusive lock on a file, held by one open of it: the way one process claims something (a
// state folder) for itself while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/error.hpp"
#include "support/result.hpp"

namespace wendrel::platform {

// What a refused lock carries: the process that holds it, when the system can tell.
class LockHeld final : public ErrorDetail {
 public:
  explicit LockHeld(std::optional<std::uint32_t> pid) : holder(pid) {}
  std::optional<std::uint32_t> holder;
};

// The lock, held until the object goes (or the process ends, whatever way it ends).
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the exclusive lock of `path` without waiting; the file is created (empty, with the access
  // of a secret, so no other user can open it and hold the lock) when missing, an existing one that
  // other users can read is narrowed the same way when this process may, a link is never followed,
  // and nothing is written to it. When another open of the
  // file holds the lock the error is "the lock is held by another process" with a `LockHeld`
  // detail; other errors are the system's.
  static Result<FileLock> take(const std::filesystem::path& path);

  // Whether some process holds the lock of the file at `path`, told without opening the file
  // (which other users may not); false when there is no such file.
  static bool is_held(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace wendrel::platform
