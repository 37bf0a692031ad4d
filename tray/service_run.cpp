/*
 * Reads the service's state once, through a manager handle with connect rights and a service
 * handle with query-status rights, and maps each point of failure to Missing or Unknown.
 */
#include "tray/service_run.hpp"

#include "control/service/service_control.hpp"
#include "platform/service_manager.hpp"

namespace wendrel::tray {

ServiceRun query_service_run() {
  auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
  if (!manager) return ServiceRun::Unknown;
  auto service = open_service(*manager, platform::kServiceQueryStatus);
  if (!service) {
    // Only the does-not-exist error means Missing; every other failure to open gives Unknown.
    return service.error().code == platform::kErrorServiceDoesNotExist ? ServiceRun::Missing
                                                                       : ServiceRun::Unknown;
  }
  auto status = service->query_status();
  if (!status) return ServiceRun::Unknown;
  return status->current_state == platform::kServiceStopped ? ServiceRun::Stopped
                                                            : ServiceRun::Active;
}

}  // namespace wendrel::tray
