// UTF-8 and the UTF-16 of the Win32 calls.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::tray::win32 {

// Bad UTF-8 becomes U+FFFD.
std::wstring widen(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's message for an error code, without its line break: "Access is denied.".
std::string system_message(unsigned long code);

}  // namespace wendrel::tray::win32
