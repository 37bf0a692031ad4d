// Opening a URL with the handler Windows has for it (the person's browser for http and https),
// through the shell's "open" verb; the URL is handed over as one argument, never as a command.
#include "platform/open_url.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <filesystem>

namespace wendrel::platform {

Result<void> open_url(const std::string& url) {
  const std::wstring wide = std::filesystem::path(std::u8string(url.begin(), url.end())).wstring();
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values above 32 mean success; the others are the shell's old error numbers.
  if (result <= 32) {
    return fail(
        Error("the browser could not be opened (shell error " + std::to_string(result) + ")"));
  }
  return {};
}

}  // namespace wendrel::platform
