// One window program per user on Windows: the lock file "wendrel-tray-{user}.lock" locked with
// LockFileEx, and the marker "wendrel-tray-{user}.open", both in XDG_RUNTIME_DIR when that is set
// (even empty), else in the user's temporary folder. The user's temporary folder belongs to the
// user alone, so no escaping or link checks are needed there.
#include <windows.h>

#include <cstdlib>

#include "tray/single_instance.hpp"
#include "tray/win32/wide_text.hpp"

namespace wendrel::tray {
namespace {

std::optional<std::string> env_value(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  if (value == nullptr) return std::nullopt;
  return win32::narrow(value);
}

}  // namespace

InstanceEnv InstanceEnv::from_process() {
  InstanceEnv env;
  env.xdg_runtime_dir = env_value(L"XDG_RUNTIME_DIR");
  env.username = env_value(L"USERNAME");
  env.user = env_value(L"USER");
  return env;
}

std::optional<std::filesystem::path> runtime_dir(const InstanceEnv& env) {
  if (env.xdg_runtime_dir) return std::filesystem::path(win32::widen(*env.xdg_runtime_dir));
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
  if (length == 0 || length > MAX_PATH) return std::filesystem::path();
  return std::filesystem::path(std::wstring(buffer, length));
}

std::string user_name(const InstanceEnv& env) {
  if (env.username) return *env.username;
  if (env.user) return *env.user;
  return {};
}

std::filesystem::path lock_file_path(const std::filesystem::path& dir, const std::string& user) {
  return dir / win32::widen("wendrel-tray-" + user + ".lock");
}

std::filesystem::path open_marker_path(const std::filesystem::path& dir, const std::string& user) {
  return dir / win32::widen("wendrel-tray-" + user + ".open");
}

InstanceLock take_instance_lock(const std::filesystem::path& lock_path) {
  HANDLE file = CreateFileW(lock_path.wstring().c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Any failure means that a first instance holds it.
  if (file == INVALID_HANDLE_VALUE) return {LockOutcome::Second, -1};
  OVERLAPPED overlapped{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                  &overlapped)) {
    CloseHandle(file);
    return {LockOutcome::Second, -1};
  }
  // The handle stays open, and the lock held, until the process ends.
  return {LockOutcome::First, -1};
}

bool write_open_marker(const std::filesystem::path& marker) {
  HANDLE file = CreateFileW(marker.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool consume_open_marker(const std::filesystem::path& marker) {
  return DeleteFileW(marker.wstring().c_str()) != FALSE;
}

}  // namespace wendrel::tray
