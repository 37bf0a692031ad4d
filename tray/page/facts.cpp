/*
 * Reports the installed service and the state folder for the window. SystemServiceQueries keeps
 * the manager handle from connect for open_service, and the service handle from open_service for
 * both queries, so the calls must come in that order. service_facts drives those calls and turns
 * each failure or unexpected value into ServiceMissing or ServiceFailed. gather_facts adds the
 * logging marker, the status models, the link statuses and the autostart state.
 */
#include "tray/page/facts.hpp"

#include <optional>
#include <system_error>

#include "control/service/service_control.hpp"
#include "platform/path_text.hpp"
#include "support/text.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::page {
namespace {

using platform::ScResult;
using platform::ServiceConfig;
using platform::ServiceStatus;

// Each query dereferences the optional that the step before filled, so open_service needs a
// successful connect and the queries need a successful open_service.
class SystemServiceQueries final : public ServiceQueries {
 public:
  ScResult<void> connect() override {
    auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
    if (!manager) return std::move(manager).failure();
    manager_.emplace(std::move(*manager));
    return {};
  }
  ScResult<void> open_service(std::string_view name, std::uint32_t access) override {
    auto service = manager_->open_service(name, access);
    if (!service) return std::move(service).failure();
    service_.emplace(std::move(*service));
    return {};
  }
  ScResult<ServiceStatus> query_status() override { return service_->query_status(); }
  ScResult<ServiceConfig> query_config() override { return service_->query_config(); }
  // This platform's manager has no delayed start: an automatic service starts with the manager.
  ScResult<bool> query_delayed_auto_start() override { return false; }

 private:
  std::optional<platform::ServiceManagerHandle> manager_;
  std::optional<platform::ServiceHandle> service_;
};

// Code units of `text` in UTF-16, bytes that are not UTF-8 counted as one replacement each.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    std::size_t length = 0;
    if (decode_utf8(text, i, code_point, length)) {
      // A code point above U+FFFF needs a surrogate pair, two units; a four-byte UTF-8 sequence
      // counts 2, a two-byte one such as "é" counts 1.
      units += code_point > 0xFFFF ? 2 : 1;
      i += length;
    } else {
      // A byte that does not decode stands for one replacement character, one unit, and the scan
      // moves on by a single byte.
      units += 1;
      i += 1;
    }
  }
  return units;
}

// The four pending codes all read as Pending; an unknown code gives nothing, which service_facts
// reports as an invalid status value.
std::optional<ServiceRunState> run_state(std::uint32_t state) {
  switch (state) {
    case platform::kServiceRunning:
      return ServiceRunState::Running;
    case platform::kServiceStopped:
      return ServiceRunState::Stopped;
    case platform::kServiceStartPending:
    case platform::kServiceStopPending:
    case platform::kServiceContinuePending:
    case platform::kServicePausePending:
      return ServiceRunState::Pending;
    case platform::kServicePaused:
      return ServiceRunState::Paused;
    default:
      return std::nullopt;
  }
}

ServiceFailed call_failed() {
  return ServiceFailed{std::string(kServiceCallFailed)};
}

}  // namespace

std::unique_ptr<ServiceQueries> system_service_queries() {
  return std::make_unique<SystemServiceQueries>();
}

std::size_t service_config_bytes(const ServiceConfig& config) {
  // The fixed record (three numbers, five text pointers and the tag), then the binary path, an
  // empty load-order group, an empty dependency list (two terminators), the account and the
  // display name.
  constexpr std::size_t kFixed = 64;
  // Each text takes two bytes per UTF-16 unit plus a two-byte terminator; 2 is the empty group and
  // 4 the dependency list's two terminators. For example, a 40-character ASCII path, "LocalSystem"
  // and a 7-character display name give 64 + 82 + 2 + 4 + 24 + 16 = 192 bytes.
  return kFixed + 2 * (utf16_units(config.binary_path) + 1) + 2 + 4 +
         2 * (utf16_units(config.account) + 1) + 2 * (utf16_units(config.display_name) + 1);
}

ServiceFacts service_facts(ServiceQueries& manager) {
  if (!manager.connect()) return call_failed();
  if (auto opened = manager.open_service(
          kServiceName, platform::kServiceQueryStatus | platform::kServiceQueryConfig);
      !opened) {
    // Only a missing service counts as ServiceMissing; any other open failure keeps the platform's
    // own error text.
    if (opened.error().code == platform::kErrorServiceDoesNotExist) return ServiceMissing{};
    return ServiceFailed{opened.error().display()};
  }
  auto status = manager.query_status();
  if (!status) return call_failed();
  const auto state = run_state(status->current_state);
  if (!state) return ServiceFailed{"invalid service status value"};

  auto config = manager.query_config();
  // A registration larger than kServiceConfigBuffer is reported the same way as a failed query.
  if (!config || service_config_bytes(*config) > kServiceConfigBuffer) return call_failed();
  // Start types above disabled are refused here, so the switch below only sees values up to
  // disabled.
  if (config->start_type > platform::kServiceDisabled) {
    return ServiceFailed{"invalid service start type value"};
  }
  if (config->error_control > 3) return ServiceFailed{"invalid service error control value"};

  ServiceStart start = ServiceStart::Auto;
  switch (config->start_type) {
    case platform::kServiceAutoStart: {
      // A failed delayed-start query falls back to Auto instead of failing; the system
      // implementation always answers false.
      auto delayed = manager.query_delayed_auto_start();
      start = delayed && *delayed ? ServiceStart::Delayed : ServiceStart::Auto;
      break;
    }
    case platform::kServiceDemandStart:
      start = ServiceStart::Manual;
      break;
    case platform::kServiceDisabled:
      start = ServiceStart::Disabled;
      break;
    default:  // boot and system start
      start = ServiceStart::Auto;
      break;
  }
  // The account as text, bytes that do not read replaced.
  std::string account = platform::path_text(std::filesystem::path(config->account));
  // After this the account is never empty, so the window always has an account to show.
  if (account.empty()) account = "LocalSystem";
  return ServiceFound{std::move(account), *state, start};
}

ServiceFacts service_facts() {
  auto manager = system_service_queries();
  return service_facts(*manager);
}

bool logging_marker_present(const std::filesystem::path& state_dir) {
  std::error_code error;
  // The non-throwing overload is used, so a folder that cannot be read gives false instead of an
  // exception.
  return std::filesystem::is_regular_file(state_dir / "logging-on", error) && !error;
}

Facts gather_facts(const std::filesystem::path& state_dir, ServiceQueries& manager) {
  Facts facts;
  facts.logging = logging_marker_present(state_dir);
  // Every gather refreshes the window-log switch as a side effect, besides recording the answer in
  // Facts.
  set_window_log(facts.logging);
  facts.model = tray::load_model(state_dir);
  facts.links = tray::read_link_statuses(state_dir);
  facts.service = service_facts(manager);
  facts.autostart = tray::system_autostart()->state();
  return facts;
}

Facts gather_facts(const std::filesystem::path& state_dir) {
  auto manager = system_service_queries();
  return gather_facts(state_dir, *manager);
}

}  // namespace wendrel::page
