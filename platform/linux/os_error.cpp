/*
 * Formats an errno value as the system's message followed by "(os error N)" with the number
 * itself.
 */
#include "platform/os_error.hpp"

#include <system_error>

namespace wendrel::platform {

std::string os_error_text(int error) {
  return std::error_code(error, std::system_category()).message() + " (os error " +
         std::to_string(error) + ")";
}

}  // namespace wendrel::platform
