/*
 * Turns a system error number into the system's message text, followed by the number itself.
 */
#include "platform/os_error.hpp"

#include "platform/windows/win32.hpp"

namespace wendrel::platform {

std::string os_error_text(int error) {
  return win32::message_of(static_cast<DWORD>(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace wendrel::platform
