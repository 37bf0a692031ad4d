// The system's messages for error numbers.
#include <string>

#include "platform/service_manager.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {

std::string SystemError::message() const {
  return win32::message_of(code);
}

std::string SystemError::display() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

}  // namespace wendrel::platform
