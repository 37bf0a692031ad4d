/*
 * Fixed English texts for the platform layer's messages on Windows: error contexts that name the
 * elevation needed, the icacls failure line, and the help text of the unlink command.
 */
#include "platform/texts.hpp"

namespace wendrel::platform {

std::string_view take_back_context() {
  return "take back the state directory (run as administrator / root)";
}

// Path and cause are joined as given, with no quoting.
std::string access_change_failed(std::string_view path, std::string_view cause) {
  return "icacls failed: " + std::string(path) + ": " + std::string(cause);
}

std::string_view service_call_failed() {
  return "IO error in winapi call";
}

std::string_view open_service_manager_context() {
  return "open the service manager (run as Administrator)";
}

std::string_view unlink_about() {
  return "Take one link off this computer through the running service. Needs an elevated "
         "administrator; the window starts it through UAC (\"Remove from this computer\")";
}

}  // namespace wendrel::platform
