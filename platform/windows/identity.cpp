#include "platform/identity.hpp"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <atomic>
#include <optional>
#include <vector>

#include "platform/windows/security.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {

namespace {

std::atomic<bool> g_own_files_are_administrators{false};

// The text of the user the process runs as.
std::optional<std::string> own_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  const win32::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return std::nullopt;
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  win32::LocalMemory<wchar_t> text;
  if (!::ConvertSidToStringSidW(user->User.Sid, text.out())) return std::nullopt;
  return win32::narrow(text.get());
}

}  // namespace

namespace win32::testing {
void count_own_files_as_administrators(bool on) {
  g_own_files_are_administrators.store(on);
}
}  // namespace win32::testing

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
  std::string sid = win32::narrow(text.get());
  if (g_own_files_are_administrators.load() && sid == own_user_sid()) {
    return std::string(kAdministratorsSid);
  }
  return sid;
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
