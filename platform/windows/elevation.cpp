// Elevation of this process, from its token.
#include <windows.h>

#include "platform/identity.hpp"

namespace wendrel::platform {

bool is_elevated() {
  HANDLE token = nullptr;
  // A process whose elevation cannot be told is taken for elevated: the overrides that only
  // an ordinary user's runs honour are then ignored.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL queried =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  CloseHandle(token);
  return !queried || elevation.TokenIsElevated != 0;
}

}  // namespace wendrel::platform
