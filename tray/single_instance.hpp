// One window program per user: a lock file decides the first instance, a marker file lets a
// second instance started with --open ask the first one to show its window.
//
// Both files live in the user's runtime folder: $XDG_RUNTIME_DIR when it names a folder that
// belongs to the user and that nobody else may write, else a folder of the user's own that the
// program makes (mode 0700) in the user's cache folder. The files are opened without following
// links and created with mode 0600, so nobody else can plant them or point them elsewhere.
//
// On Windows (win32/single_instance.cpp) the folder is $XDG_RUNTIME_DIR when set, else the user's
// own temporary folder; the user name is used unchanged, the lock is taken with LockFileEx and a
// runtime folder that cannot hold the file counts as a running first instance.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wendrel::tray {

// The environment the files' names come from; `from_process` reads the process's.
struct InstanceEnv {
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> xdg_cache_home;
  std::optional<std::string> home;
  std::optional<std::string> username;
  std::optional<std::string> user;
  static InstanceEnv from_process();
};

// The runtime folder, made and checked when it is the program's own folder; none when no
// usable folder can be had.
std::optional<std::filesystem::path> runtime_dir(const InstanceEnv& env);

// USERNAME, else USER, else the empty text; any '/' becomes '_' so the name stays one file name.
std::string user_name(const InstanceEnv& env);

std::filesystem::path lock_file_path(const std::filesystem::path& dir, const std::string& user);
std::filesystem::path open_marker_path(const std::filesystem::path& dir, const std::string& user);

enum class LockOutcome {
  First,   // this process holds the lock
  Second,  // another process holds it
  NoLock,  // no lock could be made (no usable folder): the program runs on without one
};

// Takes the lock. The lock stays held while the returned descriptor stays open (it is never
// closed: the system releases the lock when the process ends).
struct InstanceLock {
  LockOutcome outcome = LockOutcome::NoLock;
  int fd = -1;
};
InstanceLock take_instance_lock(const std::filesystem::path& lock_path);

// Creates the marker, empty, replacing one that is there; a link in its place is not followed.
bool write_open_marker(const std::filesystem::path& marker);
// Removes the marker; true when there was one.
bool consume_open_marker(const std::filesystem::path& marker);

}  // namespace wendrel::tray
