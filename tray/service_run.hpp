// The service as the tray menu's stop item sees it, read from the service manager.
#pragma once

#include "tray/desktop.hpp"

namespace wendrel::tray {

// Missing when the service is not installed, Stopped, Active (running, pending or paused), or
// Unknown when the query failed.
ServiceRun query_service_run();

}  // namespace wendrel::tray
