#include "tray/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wendrel::tray {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// True when `dir` is a folder (not a link) of this user that no one else may write into.
bool is_own_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

// Makes `dir` (mode 0700) unless it is there; true when it then is the user's private folder.
bool make_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_own_private_folder(dir);
}

// Opens the file of this user at `path` for writing, creating it with mode 0600. A link, a file
// of another owner or anything but a regular file at the path is removed and replaced: only the
// user can put something into the user's private folder, so such an entry is debris.
int open_own_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
          st.st_nlink == 1 && (st.st_mode & 077) == 0) {
        return fd;
      }
      ::close(fd);
    } else if (errno != ELOOP && errno != EACCES && errno != EPERM && errno != EISDIR &&
               errno != ENXIO && errno != EWOULDBLOCK) {
      return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

}  // namespace

InstanceEnv InstanceEnv::from_process() {
  return {env_value("XDG_RUNTIME_DIR"), env_value("XDG_CACHE_HOME"), env_value("HOME"),
          env_value("USERNAME"), env_value("USER")};
}

std::optional<std::filesystem::path> runtime_dir(const InstanceEnv& env) {
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() &&
      std::filesystem::path(*env.xdg_runtime_dir).is_absolute() &&
      is_own_private_folder(*env.xdg_runtime_dir)) {
    return std::filesystem::path(*env.xdg_runtime_dir);
  }
  std::filesystem::path cache;
  if (env.xdg_cache_home && std::filesystem::path(*env.xdg_cache_home).is_absolute()) {
    cache = *env.xdg_cache_home;
  } else if (env.home && std::filesystem::path(*env.home).is_absolute()) {
    cache = std::filesystem::path(*env.home) / ".cache";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(cache, ec);
  const std::filesystem::path dir = cache / ("wendrel-run-" + std::to_string(::geteuid()));
  if (!make_private_folder(dir)) return std::nullopt;
  return dir;
}

std::string user_name(const InstanceEnv& env) {
  std::string name = env.username ? *env.username : env.user ? *env.user : std::string();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

std::filesystem::path lock_file_path(const std::filesystem::path& dir, const std::string& user) {
  return dir / ("wendrel-tray-" + user + ".lock");
}

std::filesystem::path open_marker_path(const std::filesystem::path& dir, const std::string& user) {
  return dir / ("wendrel-tray-" + user + ".open");
}

InstanceLock take_instance_lock(const std::filesystem::path& lock_path) {
  const int fd = open_own_file(lock_path);
  if (fd < 0) return {LockOutcome::NoLock, -1};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return {error == EWOULDBLOCK ? LockOutcome::Second : LockOutcome::NoLock, -1};
  }
  return {LockOutcome::First, fd};
}

bool write_open_marker(const std::filesystem::path& marker) {
  const int fd = open_own_file(marker);
  if (fd < 0) return false;
  const bool emptied = ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return emptied;
}

bool consume_open_marker(const std::filesystem::path& marker) {
  return ::unlink(marker.c_str()) == 0;
}

}  // namespace wendrel::tray
