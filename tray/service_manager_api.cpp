/*
 * The tray's links to the real service manager and clock. SystemServiceManager connects to the
 * manager afresh on each open_service call, opens the service named kServiceName with the asked
 * access and returns a SystemService that owns the handle; its start, stop and query calls go
 * straight to that handle. SystemWaitClock reads the steady clock and sleeps by blocking the
 * calling thread.
 */
#include "tray/service_manager_api.hpp"

#include <thread>

#include "control/service/service_control.hpp"

namespace wendrel::tray {
namespace {

class SystemService final : public OpenService {
 public:
  explicit SystemService(platform::ServiceHandle handle) : handle_(std::move(handle)) {}

  platform::ScResult<void> start() override { return handle_.start(); }

  // Only whether the stop control succeeded is reported; the status the control returns is
  // dropped.
  platform::ScResult<void> stop() override {
    auto status = handle_.control(platform::kControlStop);
    if (!status) return std::move(status).failure();
    return {};
  }

  platform::ScResult<platform::ServiceStatusProcess> query() override {
    return handle_.query_status_process();
  }

 private:
  platform::ServiceHandle handle_;
};

class SystemServiceManager final : public ServiceManagerApi {
 public:
  Result<std::unique_ptr<OpenService>, ServiceOpenError> open_service(
      std::uint32_t access) override {
    auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
    // The manager handle lives only within this call; the returned object owns just the service
    // handle.
    if (!manager) return fail(ServiceOpenError{true, manager.error()});
    auto service = manager->open_service(kServiceName, access);
    if (!service) return fail(ServiceOpenError{false, service.error()});
    return std::unique_ptr<OpenService>(std::make_unique<SystemService>(std::move(*service)));
  }
};

class SystemWaitClock final : public WaitClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<ServiceManagerApi> system_service_manager() {
  return std::make_shared<SystemServiceManager>();
}

std::shared_ptr<WaitClock> system_wait_clock() {
  return std::make_shared<SystemWaitClock>();
}

}  // namespace wendrel::tray
