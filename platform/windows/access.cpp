/*
 * Sets a path's owner and access list by running icacls with one of four fixed argument lists,
 * chosen by the Access value. change_access first refuses a path that is a link or junction, then
 * hands over to win32::apply_access, which builds the command line and runs it; the files code
 * calls apply_access directly for a file it holds open.
 */
#include "platform/access.hpp"

#include <string>
#include <vector>

#include "platform/identity.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

// The leading "*" makes icacls read the name as a SID; the rights follow it, so kSystemSid with
// ":F" gives "*<sid>:F", and empty rights (as /setowner needs) give just "*<sid>".
std::wstring grant(std::string_view sid, std::wstring_view rights) {
  return L"*" + win32::wide(sid) + std::wstring(rights);
}

// The `icacls` arguments that follow the path for each fixed list.
std::vector<std::wstring> icacls_arguments(Access access) {
  switch (access) {
    case Access::StateDir:
      return {L"/inheritance:r",
              L"/grant:r",
              grant(kSystemSid, L":(OI)(CI)F"),
              grant(kAdministratorsSid, L":(OI)(CI)F"),
              grant(kLocalServiceSid, L":(OI)(CI)M"),
              grant(kUsersSid, L":(OI)(CI)RX")};
    case Access::Secret:
      return {L"/inheritance:r", L"/grant:r", grant(kSystemSid, L":F"),
              grant(kAdministratorsSid, L":F"), grant(kLocalServiceSid, L":(R,D)")};
    case Access::Inherited:
      return {L"/reset", L"/C"};
    case Access::OwnerAdministrators:
      return {L"/setowner", grant(kAdministratorsSid, L""), L"/C"};
  }
  // Reached only for a value outside the four enumerators; icacls then gets the path alone.
  return {};
}

}  // namespace

namespace win32 {
// Used by the files code for a file it holds open.
Result<void> apply_access(const std::filesystem::path& path, Access access) {
  // The path goes first, before the switches.
  std::vector<std::wstring> arguments{path.native()};
  const std::vector<std::wstring> rest = icacls_arguments(access);
  arguments.insert(arguments.end(), rest.begin(), rest.end());
  return run_icacls(arguments);
}
}  // namespace win32

Result<void> change_access(const std::filesystem::path& path, Access access) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A missing path, or one whose attributes cannot be read, fails here before icacls ever runs.
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win32::last_error());
  // A link or junction is never followed.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(win32::error_of(ERROR_CANT_ACCESS_FILE));
  }
  return win32::apply_access(path, access);
}

}  // namespace wendrel::platform
