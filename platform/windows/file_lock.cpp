#include "platform/file_lock.hpp"

#include <memory>
#include <utility>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoHandle) ::CloseHandle(win32::from_native(fd_));
    fd_ = std::exchange(other.fd_, kNoHandle);
  }
  return *this;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock; so does the end of the process.
  if (fd_ != kNoHandle) ::CloseHandle(win32::from_native(fd_));
}

bool FileLock::is_held(const std::filesystem::path& path) {
  // The system lists no file's locks: a lock of our own that cannot be had, tried on a handle of
  // our own and given back at once, tells. A file this process cannot open tells nothing.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return false;
  }
  OVERLAPPED whole{};
  if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole)) {
    ::UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &whole);
    return false;
  }
  return ::GetLastError() == ERROR_LOCK_VIOLATION;
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  // Read access is enough for the lock, so a file another account created still serves; the
  // sharing lets others open the file, only the lock is exclusive.
  win32::Handle file(::CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return fail(win32::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return fail(win32::last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(win32::error_of(ERROR_CANT_ACCESS_FILE));
  }
  OVERLAPPED whole{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION) return fail(win32::error_of(code));
    // The system does not say who holds a file's lock.
    return fail(Error("the lock is held by another process")
                    .with_detail(std::make_shared<const LockHeld>(std::nullopt)));
  }
  return FileLock(win32::to_native(file.release()));
}

}  // namespace wendrel::platform
