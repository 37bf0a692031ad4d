// What the window shows about this computer, gathered afresh before each view: the status
// models, the service as the service manager reports it, the autostart entries and whether the
// service's logging is on. Gathering only reads; it needs no administrator rights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/service_manager.hpp"
#include "tray/autostart.hpp"
#include "tray/status_model.hpp"

namespace wendrel::page {

enum class ServiceRunState : std::uint8_t { Running = 0, Stopped = 1, Pending = 2, Paused = 3 };

enum class ServiceStart : std::uint8_t { Auto = 0, Delayed = 1, Manual = 2, Disabled = 3 };

// The service is installed.
struct ServiceFound {
  std::string account;
  ServiceRunState state = ServiceRunState::Stopped;
  ServiceStart start = ServiceStart::Auto;
  friend bool operator==(const ServiceFound&, const ServiceFound&) = default;
};
// The service is not installed.
struct ServiceMissing {
  friend bool operator==(const ServiceMissing&, const ServiceMissing&) = default;
};
// A service-manager call failed; `error` says which way.
struct ServiceFailed {
  std::string error;
  friend bool operator==(const ServiceFailed&, const ServiceFailed&) = default;
};

using ServiceFacts = std::variant<ServiceFound, ServiceMissing, ServiceFailed>;

struct Facts {
  tray::StatusModel model;               // the whole computer
  std::vector<tray::StatusModel> links;  // one per binding folder, revoked ones included
  ServiceFacts service;
  tray::AutostartState autostart;
  bool logging = false;  // the service writes its log file
};

// The questions the facts put to the service manager, in the order they are put. Each call
// works on what the one before it opened.
class ServiceQueries {
 public:
  virtual ~ServiceQueries() = default;
  // Connects to the manager with the right to connect only.
  virtual platform::ScResult<void> connect() = 0;
  // Opens the service `name` with `access`.
  virtual platform::ScResult<void> open_service(std::string_view name, std::uint32_t access) = 0;
  virtual platform::ScResult<platform::ServiceStatus> query_status() = 0;
  virtual platform::ScResult<platform::ServiceConfig> query_config() = 0;
  // Whether an automatic service waits for the rest of the system to start first.
  virtual platform::ScResult<bool> query_delayed_auto_start() = 0;
};

// The system's service manager.
std::unique_ptr<ServiceQueries> system_service_queries();

// The bytes the service's registration takes in the system's configuration record: the fixed
// part and each text as UTF-16 with its terminator. The facts read no registration larger than
// kServiceConfigBuffer.
inline constexpr std::size_t kServiceConfigBuffer = 8192;
std::size_t service_config_bytes(const platform::ServiceConfig& config);

// The service "Wendrel" as `manager` reports it. Never fails: a service that is not installed is
// `ServiceMissing`, any other failure `ServiceFailed`.
ServiceFacts service_facts(ServiceQueries& manager);
ServiceFacts service_facts();

// Whether the file `logging-on` exists in the state folder (a folder of that name does not
// count; any error counts as no).
bool logging_marker_present(const std::filesystem::path& state_dir);

// Gathers the facts of the state folder and stores the logging answer in the window-log
// switch. Never fails.
Facts gather_facts(const std::filesystem::path& state_dir, ServiceQueries& manager);
Facts gather_facts(const std::filesystem::path& state_dir);

}  // namespace wendrel::page
