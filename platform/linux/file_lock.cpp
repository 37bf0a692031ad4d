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

// A lock in the kernel's list of locks, whose lines read "1: FLOCK  ADVISORY  WRITE 1234
// 08:01:5678 0 EOF" (the file as major:minor:inode).
struct ListedLock {
  std::optional<std::uint32_t> holder;  // none when the list does not tell
};

// The lock some process holds on the file `st` describes, if any.
std::optional<ListedLock> listed_lock(const struct stat& st) {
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
      return ListedLock{static_cast<std::uint32_t>(std::stoul(pid))};
    } catch (const std::exception&) {
      return ListedLock{};
    }
  }
  return std::nullopt;
}

// The process holding a lock on the file `fd` is open on; none when the list does not tell.
std::optional<std::uint32_t> lock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto listed = listed_lock(st);
  return listed ? listed->holder : std::nullopt;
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

bool FileLock::is_held(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return listed_lock(st).has_value();
}

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  // Read access is enough for the lock, and read access is what decides who can hold it: the file
  // is made with no access for other users and then gets the access of a secret (root, and the
  // service's account through its group), so another user cannot open it to keep the owners out.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return fail(detail::last_error());
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(detail::last_error());
  if (created || (st.st_mode & S_IRWXO) != 0) {
    // A lock file of an older version let every user read it: narrowed by whoever may.
    if (auto r = detail::change_access_fd(fd, Access::Secret); !r && created) return r.failure();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(detail::last_error());
    return fail(Error("the lock is held by another process")
                    .with_detail(std::make_shared<const LockHeld>(lock_holder(fd))));
  }
  return lock;
}

}  // namespace wendrel::platform
