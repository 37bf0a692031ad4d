// The system's messages for the error numbers of the service manager.
#include <string>

#include "platform/service_manager.hpp"

namespace wendrel::platform {

// Returns the fixed English text for every error number that platform/service_manager.hpp names,
// kNoError included, so the wording does not depend on the system's locale.
std::string SystemError::message() const {
  switch (code) {
    case kNoError:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorCallNotImplemented:
      return "This function is not supported on this system.";
    case kErrorInvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceAlreadyRunning:
      return "An instance of the service is already running.";
    case kErrorInvalidServiceAccount:
      return "The account name is invalid or does not exist, or the password is invalid for the "
             "account name specified.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist:
      return "The specified service does not exist as an installed service.";
    // Besides the manager, run_service_dispatcher answers with 1061 itself when a control arrives
    // before the service has registered its handler.
    case kErrorServiceCannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive:
      return "The service has not been started.";
    // run_service_dispatcher fails with 1063 when the environment gives it no socket descriptor,
    // when the channel was already taken, or when the manager's first answer is not a start
    // message with an argument array.
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorProcessAborted:
      return "The process terminated unexpectedly.";
    case kErrorServiceLogonFailed:
      return "The service did not start due to a logon failure.";
    case kErrorServiceMarkedForDelete:
      return "The specified service has been marked for deletion.";
    case kErrorServiceExists:
      return "The specified service already exists.";
    case kErrorServiceNotInExe:
      return "The executable program that this service is configured to run in does not "
             "implement the service.";
    case kErrorShutdownInProgress:
      return "A system shutdown is in progress.";
    case kErrorInvalidSecurityDescriptor:
      return "The security descriptor structure is invalid.";
    case kErrorInternal:
      return "An internal error occurred.";
    case kErrorServerUnavailable:
      return "The RPC server is unavailable.";
    // A number with no case of its own still gets a text: 4321 gives "Unknown error 4321."
    default:
      return "Unknown error " + std::to_string(code) + ".";
  }
}

// Built on message(), so the text and the number always come from the same code: 5 gives "Access
// is denied. (os error 5)", and 4321 gives "Unknown error 4321. (os error 4321)".
std::string SystemError::display() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

}  // namespace wendrel::platform
