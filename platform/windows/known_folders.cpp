/*
 * Resolves well-known folder paths through the shell, with one test hook. set_program_data_root
 * stores a ProgramData override in a process-wide Redirect guarded by its mutex, and
 * known_folder_path consults it before asking the system. An override holding an empty path makes
 * ProgramData report no folder, and setting nullopt restores the system lookup.
 * current_executable_path grows its buffer until the module name fits.
 */
#include "platform/known_folders.hpp"

// clang-format off
#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <mutex>
#include <string>
#include <utility>

#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

struct Redirect {
  std::mutex mutex;
  std::optional<std::filesystem::path> program_data;  // set by tests only
};

// A function-local static, built once on first use with thread-safe initialisation.
Redirect& redirect() {
  static Redirect r;
  return r;
}

std::optional<std::filesystem::path> system_folder(const KNOWNFOLDERID& id) {
  wchar_t* text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<std::filesystem::path> out;
  // A failed call or an empty string both give no folder.
  if (SUCCEEDED(result) && text != nullptr && *text != L'\0') out = std::filesystem::path(text);
  // Freed whether or not the call succeeded.
  ::CoTaskMemFree(text);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> known_folder_path(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ProgramData: {
      Redirect& r = redirect();
      {
        // The lock is held only while the override is read; the system lookup runs outside it.
        const std::lock_guard lock(r.mutex);
        if (r.program_data) {
          if (r.program_data->empty()) return std::nullopt;
          return *r.program_data;
        }
      }
      return system_folder(FOLDERID_ProgramData);
    }
    case KnownFolder::ProgramFiles:
      return system_folder(FOLDERID_ProgramFiles);
    case KnownFolder::LocalAppData:
      return system_folder(FOLDERID_LocalAppData);
  }
  // Reached only for a value outside the enum.
  return std::nullopt;
}

std::filesystem::path program_data_fallback() {
  return L"C:\\ProgramData";
}

Result<std::filesystem::path> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(win32::last_error());
    // A name that filled the buffer may have been cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    // Doubling from MAX_PATH runs 260, 520 and so on up to 33280, where a still-truncated name
    // fails instead of growing further.
    if (buffer.size() >= 32768) return fail(win32::error_of(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

namespace testing {
void set_program_data_root(std::optional<std::filesystem::path> root) {
  Redirect& r = redirect();
  const std::lock_guard lock(r.mutex);
  r.program_data = std::move(root);
}
}  // namespace testing

}  // namespace wendrel::platform
