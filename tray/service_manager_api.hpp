// The window program's view of the service manager: open the service "Wendrel", start it, stop
// it, ask its status and process id. The program uses the platform's service manager; tests put
// a scripted one in its place. Also the clock its waits run on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/service_manager.hpp"
#include "support/result.hpp"

namespace wendrel::tray {

// An open handle to the service, with the access it was opened with.
class OpenService {
 public:
  virtual ~OpenService() = default;
  virtual platform::ScResult<void> start() = 0;
  // Sends the stop control.
  virtual platform::ScResult<void> stop() = 0;
  virtual platform::ScResult<platform::ServiceStatusProcess> query() = 0;
};

// Why the service could not be opened: the manager itself (`manager` true), or the service.
struct ServiceOpenError {
  bool manager = false;
  platform::SystemError error;
};

class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;
  // Opens the manager with connect rights, then the service "Wendrel" with `access`.
  virtual Result<std::unique_ptr<OpenService>, ServiceOpenError> open_service(
      std::uint32_t access) = 0;
};

// The platform's service manager.
std::shared_ptr<ServiceManagerApi> system_service_manager();

// The clock of the waits for a service state and for the link pipe.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The monotonic clock and real sleeps.
std::shared_ptr<WaitClock> system_wait_clock();

}  // namespace wendrel::tray
