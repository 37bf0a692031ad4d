#include "platform/identity.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

Result<std::string> owner_sid(const std::filesystem::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD code =
      ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &raw);
  if (code != ERROR_SUCCESS) return fail(win32::error_of(code));
  // Freed after the text, which points into nothing of it.
  win32::LocalMemory<void> descriptor;
  *descriptor.out() = raw;
  win32::LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(owner, text.out())) return fail(win32::last_error());
  return win32::narrow(text.get());
}

bool is_elevated() {
  // A process whose elevation cannot be told is taken for elevated: the environment overrides
  // that only an ordinary user's runs honour are then ignored.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return true;
  const win32::Handle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    return true;
  }
  return elevation.TokenIsElevated != 0;
}

}  // namespace wendrel::platform
