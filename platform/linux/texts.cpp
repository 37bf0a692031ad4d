/*
 * Fixed English texts that this platform puts into its messages: contexts for failed steps, one
 * error line and a command's description.
 */
#include "platform/texts.hpp"

namespace wendrel::platform {

std::string_view take_back_context() {
  return "take back the state directory (this needs root: run the command with sudo)";
}

// Puts the path and the cause after a fixed prefix: "/srv/x" with "Permission denied" gives
// "cannot set the owner and access of /srv/x: Permission denied".
std::string access_change_failed(std::string_view path, std::string_view cause) {
  return "cannot set the owner and access of " + std::string(path) + ": " + std::string(cause);
}

std::string_view service_call_failed() {
  return "the call to the service manager wendrel-scmd failed";
}

std::string_view open_service_manager_context() {
  return "open the service manager";
}

std::string_view unlink_about() {
  return "Take one link off this computer through the running service. Needs root; the window "
         "starts it through pkexec (\"Remove from this computer\")";
}

}  // namespace wendrel::platform
