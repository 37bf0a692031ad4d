// The agent's helpers over the service manager: its error value, the service's name, opening the
// manager and the service, starting the service.
//
// A failed call into the manager is an error whose own text is `platform::service_call_failed`
// ("IO error in winapi call" on Windows) with the system's message and number as its cause;
// callers stack their contexts on top. Where a caller
// branches on the system's number (1062 when stopping a stopped service), it keeps the
// `platform::SystemError` of the call and turns it into an error only when it passes it on.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/service_manager.hpp"
#include "support/error.hpp"
#include "support/result.hpp"

namespace wendrel {

// The name the agent's service is registered under.
inline constexpr std::string_view kServiceName = "Wendrel";

// The own text of a failed service-manager call on Windows, which the window program shows.
inline constexpr std::string_view kServiceCallFailed = "IO error in winapi call";

// `platform::service_call_failed` over the system's "{message} (os error {code})". Access denied
// (5) gives the kind PermissionDenied, a service that does not exist (1060) NotFound.
Error service_error(const platform::SystemError& error);

// What to do when the service manager does not answer (1722).
inline constexpr std::string_view kStartTheServiceManager =
    "the service manager wendrel-scmd is not running; start it as root: `systemctl start "
    "wendrel-scmd` where scripts/install.sh set it up, else `wendrel-scmd &`";

// Opens the service manager with `access` (kScManagerConnect, or with kScManagerCreateService).
// Error: `platform::open_service_manager_context` (on Windows "open the service manager (run as
// Administrator)") over `service_error`; when the manager
// does not run (1722) the system's text is followed by "; " and `kStartTheServiceManager`.
Result<platform::ServiceManagerHandle> open_service_manager(std::uint32_t access);

// Opens the service "Wendrel" with `access`. The system's error is returned as it is, so callers
// can look at its number; `service_error` turns it into the agent's error.
platform::ScResult<platform::ServiceHandle> open_service(
    const platform::ServiceManagerHandle& manager, std::uint32_t access);

// Starts the service without arguments. Errors: those of `open_service_manager`; a failed open
// as `service_error` alone; a failed start as "start the service" over `service_error`.
Result<void> start_service();

}  // namespace wendrel
