/*
 * Turns failed service-manager calls into the agent's errors, and opens the manager and the
 * agent's service. `service_error` maps the system's number to an error kind.
 * `open_service_manager` builds on it and adds advice when the manager does not answer.
 * `start_service` chains the manager open, the service open and the start, and each failure
 * carries its own context.
 */
#include "control/service/service_control.hpp"

#include <string>
#include <utility>

#include "platform/texts.hpp"

namespace wendrel {

Error service_error(const platform::SystemError& error) {
  ErrorKind kind = ErrorKind::Other;
  if (error.code == platform::kErrorAccessDenied) {
    kind = ErrorKind::PermissionDenied;
  } else if (error.code == platform::kErrorServiceDoesNotExist) {
    kind = ErrorKind::NotFound;
  }
  // The system's text becomes the cause and `service_call_failed` the error's own text; any number
  // other than the two checked keeps the kind Other.
  return Error(error.display(), kind).context(std::string(platform::service_call_failed()));
}

Result<platform::ServiceManagerHandle> open_service_manager(std::uint32_t access) {
  auto manager = platform::ServiceManagerHandle::open(access);
  if (!manager) {
    Error error = service_error(manager.error());
    // The unavailable-manager case builds a fresh error, so it keeps the kind Other whatever
    // `service_error` chose for it.
    if (manager.error().code == platform::kErrorServerUnavailable) {
      error = Error(manager.error().display() + "; " + std::string(kStartTheServiceManager))
                  .context(std::string(platform::service_call_failed()));
    }
    return fail(std::move(error).context(std::string(platform::open_service_manager_context())));
  }
  return std::move(manager).value();
}

platform::ScResult<platform::ServiceHandle> open_service(
    const platform::ServiceManagerHandle& manager, std::uint32_t access) {
  return manager.open_service(kServiceName, access);
}

Result<void> start_service() {
  auto manager = open_service_manager(platform::kScManagerConnect);
  // A failed manager open already carries its contexts, so it passes through unchanged.
  if (!manager) return manager.failure();
  auto service = open_service(*manager, platform::kServiceStart | platform::kServiceQueryStatus);
  // A failed open gets no further context; a missing service reports NotFound under
  // `service_call_failed` alone.
  if (!service) return fail(service_error(service.error()));
  auto started = service->start();
  if (!started) return fail(service_error(started.error()).context("start the service"));
  return {};
}

}  // namespace wendrel
