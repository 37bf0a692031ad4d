/*
 * Gives one window program per user on POSIX systems. The environment names the runtime folder
 * (XDG_RUNTIME_DIR after checks, else a private folder the code makes in the cache) and the user
 * part of the file names. The lock is a non-blocking exclusive flock on a file opened through
 * open_own_file, held through the returned descriptor. The marker is a second file that
 * write_open_marker leaves empty and consume_open_marker deletes.
 */
#include "tray/single_instance.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/own_files.hpp"

namespace wendrel::tray {
namespace {

using platform::is_own_private_folder;
using platform::make_private_folder;
using platform::open_own_file;

// An unset variable gives none, while a variable set to nothing gives an empty string.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

InstanceEnv InstanceEnv::from_process() {
  return {env_value("XDG_RUNTIME_DIR"), env_value("XDG_CACHE_HOME"), env_value("HOME"),
          env_value("USERNAME"), env_value("USER")};
}

std::optional<std::filesystem::path> runtime_dir(const InstanceEnv& env) {
  // The runtime folder is used only when it is set, not empty, absolute and passes
  // is_own_private_folder; otherwise a folder is made under the cache.
  if (env.xdg_runtime_dir && !env.xdg_runtime_dir->empty() &&
      std::filesystem::path(*env.xdg_runtime_dir).is_absolute() &&
      is_own_private_folder(*env.xdg_runtime_dir)) {
    return std::filesystem::path(*env.xdg_runtime_dir);
  }
  std::filesystem::path cache;
  // An absolute XDG_CACHE_HOME comes first; a relative one is passed over in favour of
  // HOME/.cache.
  if (env.xdg_cache_home && std::filesystem::path(*env.xdg_cache_home).is_absolute()) {
    cache = *env.xdg_cache_home;
  } else if (env.home && std::filesystem::path(*env.home).is_absolute()) {
    cache = std::filesystem::path(*env.home) / ".cache";
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  // Errors here are ignored; make_private_folder's result decides.
  std::filesystem::create_directories(cache, ec);
  // The effective user id keeps different users' folders apart: uid 1000 gives "wendrel-run-1000".
  const std::filesystem::path dir = cache / ("wendrel-run-" + std::to_string(::geteuid()));
  if (!make_private_folder(dir)) return std::nullopt;
  return dir;
}

std::string user_name(const InstanceEnv& env) {
  // USERNAME wins even when it is set to an empty string.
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
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    // Any error other than EWOULDBLOCK gives NoLock; on every failure the descriptor is closed and
    // -1 is returned.
    return {error == EWOULDBLOCK ? LockOutcome::Second : LockOutcome::NoLock, -1};
  }
  return {LockOutcome::First, fd};
}

bool write_open_marker(const std::filesystem::path& marker) {
  const int fd = open_own_file(marker);
  if (fd < 0) return false;
  // Truncating to zero empties a marker that is already there as well.
  const bool emptied = ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return emptied;
}

bool consume_open_marker(const std::filesystem::path& marker) {
  // unlink fails when no marker exists, which gives false.
  return ::unlink(marker.c_str()) == 0;
}

}  // namespace wendrel::tray
