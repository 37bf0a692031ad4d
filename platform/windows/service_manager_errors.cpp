// The system's messages for error numbers.
#include <windows.h>

#include <string>

#include "platform/service_manager.hpp"
#include "platform/windows/wide_text.hpp"

namespace wendrel::platform {

std::string SystemError::message() const {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return "Unknown error " + std::to_string(code);
  std::wstring_view view(text, length);
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
    view.remove_suffix(1);
  }
  std::string message = windows::narrow(view);
  LocalFree(text);
  return message;
}

std::string SystemError::display() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

}  // namespace wendrel::platform
