/*
 * Maps known folders to Linux paths, with WENDREL_SYSTEM_ROOT prefixing the system folders so they
 * can be relocated. The ProgramData answer can be replaced through testing::set_program_data_root,
 * and one mutex guards that override in both the setter and known_folder_path.
 */
#include "platform/known_folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace wendrel::platform {
namespace {

struct Redirect {
  std::mutex mutex;
  std::optional<std::filesystem::path> program_data;  // set by tests only
};

// A function-local static, built once on first use, with thread-safe initialisation.
Redirect& redirect() {
  static Redirect r;
  return r;
}

std::filesystem::path system_root() {
  const char* root = std::getenv("WENDREL_SYSTEM_ROOT");
  // Unset or empty means "/"; a root of "/tmp/r" makes ProgramData "/tmp/r/var/lib".
  if (root == nullptr || *root == '\0') return "/";
  return root;
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ProgramData: {
      Redirect& r = redirect();
      const std::lock_guard lock(r.mutex);
      if (r.program_data) {
        // An override holding an empty path means there is no ProgramData folder; resetting it to
        // nullopt restores the default.
        if (r.program_data->empty()) return std::nullopt;
        return *r.program_data;
      }
      return system_root() / "var/lib";
    }
    case KnownFolder::ProgramFiles:
      return system_root() / "opt";
    case KnownFolder::LocalAppData: {
      const char* data = std::getenv("XDG_DATA_HOME");
      // A relative XDG_DATA_HOME or HOME is ignored; with neither usable there is no folder.
      if (data != nullptr && std::filesystem::path(data).is_absolute()) return data;
      const char* home = std::getenv("HOME");
      if (home != nullptr && std::filesystem::path(home).is_absolute()) {
        return std::filesystem::path(home) / ".local/share";
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::filesystem::path program_data_fallback() {
  // Ignores WENDREL_SYSTEM_ROOT.
  return "/var/lib";
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  // /proc/self/exe is the kernel's link to the running program's file.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_code(ec));
  return path;
}

namespace testing {
void set_program_data_root(std::optional<std::filesystem::path> root) {
  Redirect& r = redirect();
  const std::lock_guard lock(r.mutex);
  r.program_data = std::move(root);
}
}  // namespace testing

}  // namespace wendrel::platform
