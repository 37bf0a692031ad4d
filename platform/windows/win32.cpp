/*
 * Implements the Win32 helpers the Windows platform code shares: UTF-8 and UTF-16 conversion,
 * turning an error number into text and into an Error with a kind, and closing owned handles. Both
 * conversions return empty text for empty input and also when the system refuses the conversion.
 */
#include "platform/windows/win32.hpp"

#include <utility>

namespace wendrel::platform::win32 {

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  // A conversion failure gives empty text, the same as empty input, so callers cannot tell the two
  // apart.
  if (length <= 0) return {};
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

std::string message_of(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD length =
      ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end in a line break such as "\r\n"; trailing spaces are dropped as well.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  // No system text, or only white space: "Unknown error N" with the number instead.
  if (text.empty()) return "Unknown error " + std::to_string(code);
  return narrow(text);
}

Error error_of(DWORD code) {
  ErrorKind kind = ErrorKind::Other;
  // Only the codes listed get a kind of their own; every other number stays Other.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      kind = ErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_INVALID_OWNER:
      kind = ErrorKind::PermissionDenied;
      break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      kind = ErrorKind::TimedOut;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      kind = ErrorKind::ConnectionReset;
      break;
    case ERROR_OPERATION_ABORTED:
    case ERROR_CANCELLED:
      kind = ErrorKind::Cancelled;
      break;
    default:
      break;
  }
  return Error(message_of(code) + " (os error " + std::to_string(code) + ")", kind);
}

Error last_error() {
  return error_of(::GetLastError());
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Self-assignment must keep the handle: without the check, reset would close it before release
  // could take it.
  if (this != &other) {
    reset();
    handle_ = other.release();
  }
  return *this;
}

HANDLE Handle::release() {
  return std::exchange(handle_, nullptr);
}

void Handle::reset() {
  // Both nullptr and INVALID_HANDLE_VALUE count as no handle, so neither is passed to CloseHandle.
  if (valid()) ::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace wendrel::platform::win32
