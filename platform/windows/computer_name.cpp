#include "platform/computer_name.hpp"

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

std::optional<std::string> computer_name() {
  // The COMPUTERNAME variable, as the session or the service was given it; an empty value stays
  // empty, only a missing one or one that is not valid UTF-16 is none.
  const wchar_t* const variable = L"COMPUTERNAME";
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableW(variable, nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(variable, value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile by another thread
  value.resize(length);
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                            static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  return win32::narrow(value);
}

}  // namespace wendrel::platform
