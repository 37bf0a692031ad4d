#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "platform/linux/fd_access.hpp"

namespace wendrel::platform {
namespace {

// The process holding a lock on the file `fd` is open on, from the kernel's list of locks (whose
// lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the file as major:minor:inode);
// none when the list does not tell.
std::optional<std::uint32_t> lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, where;
    words >> number >> kind;
    if (kind == "->") continue;  // a waiter, not the holder
    words >> advisory >> mode >> pid >> where;
    if (kind != "FLOCK" || where != file) continue;
    try {
      return static_cast<std::uint32_t>(std::stoul(pid));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  // Read access is enough for the lock, so a file another account created still serves.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(detail::last_error());
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(detail::last_error());
    return fail(Error("the lock is held by another process")
                    .with_detail(std::make_shared<const LockHeld>(lock_holder(fd))));
  }
  return lock;
}

}  // namespace wendrel::platform
