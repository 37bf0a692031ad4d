// An exclusive lock on a file, held by one open of it: the way one process claims something (a
// state folder) for itself while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/native_handle.hpp"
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

  // Takes the exclusive lock of `path` without waiting; the file is created (mode 0644, empty)
  // when missing, a link is never followed, and nothing is written to it. When another open of the
  // file holds the lock the error is "the lock is held by another process" with a `LockHeld`
  // detail; other errors are the system's.
  static Result<FileLock> take(const std::filesystem::path& path);

 private:
  explicit FileLock(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_ = kNoHandle;
};

}  // namespace wendrel::platform
