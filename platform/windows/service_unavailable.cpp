// The service manager's side of the platform layer, until the Windows service code lands: every
// call fails with ERROR_CALL_NOT_IMPLEMENTED, so the console roles build and say so.
#include "platform/service_manager.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {
namespace {

// The single error every service-manager call here returns, built from kErrorCallNotImplemented so
// callers see the system's own message for that code.
SystemError unavailable() {
  return SystemError{kErrorCallNotImplemented};
}

}  // namespace

// The system's text for the stored code, through win32::message_of, which drops the trailing line
// break and falls back to "Unknown error N" when the system has none.
std::string SystemError::message() const {
  return win32::message_of(code);
}

// The message followed by "(os error N)", the same shape win32::error_of produces, so both kinds
// of error read alike.
std::string SystemError::display() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

// Each method below ignores its arguments and fails without touching the system, so no handle,
// configuration or status value is ever produced here.
ScResult<ServiceManagerHandle> ServiceManagerHandle::open(std::uint32_t) {
  return fail(unavailable());
}

ScResult<ServiceHandle> ServiceManagerHandle::create_service(std::string_view, const ServiceConfig&,
                                                             std::uint32_t) const {
  return fail(unavailable());
}

ScResult<ServiceHandle> ServiceManagerHandle::open_service(std::string_view, std::uint32_t) const {
  return fail(unavailable());
}

ScResult<Account> ServiceManagerHandle::local_service_account() const {
  return fail(unavailable());
}

ScResult<void> ServiceHandle::change_config(const ServiceConfig&) const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::set_binary_path(std::string_view) const {
  return fail(unavailable());
}
ScResult<ServiceConfig> ServiceHandle::query_config() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::set_description(std::string_view) const {
  return fail(unavailable());
}
ScResult<std::string> ServiceHandle::query_description() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::set_failure_actions(const FailureActions&) const {
  return fail(unavailable());
}
ScResult<FailureActions> ServiceHandle::query_failure_actions() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::set_failure_actions_on_non_crash(bool) const {
  return fail(unavailable());
}
ScResult<bool> ServiceHandle::query_failure_actions_on_non_crash() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::set_security(std::string_view) const {
  return fail(unavailable());
}
ScResult<std::string> ServiceHandle::query_security() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::start(const std::vector<std::string>&) const {
  return fail(unavailable());
}
ScResult<ServiceStatus> ServiceHandle::control(std::uint32_t) const {
  return fail(unavailable());
}
ScResult<ServiceStatus> ServiceHandle::query_status() const {
  return fail(unavailable());
}
ScResult<ServiceStatusProcess> ServiceHandle::query_status_process() const {
  return fail(unavailable());
}
ScResult<void> ServiceHandle::remove() const {
  return fail(unavailable());
}

// Fails at once instead of blocking, so a caller that would hand its thread to the dispatcher gets
// control back with the error.
ScResult<void> run_service_dispatcher(std::string_view, ServiceMain) {
  return fail(unavailable());
}

ScResult<void> ServiceStatusHandle::set_status(const ServiceStatus&) const {
  return fail(unavailable());
}

// The one member here that keeps state: it stores the shared channel, so a ServiceStatusHandle can
// still be built even though set_status always fails.
ServiceStatusHandle::ServiceStatusHandle(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

ScResult<ServiceStatusHandle> register_service_control_handler(std::string_view,
                                                               ServiceControlHandler) {
  return fail(unavailable());
}

// Returns a plain Error, not a SystemError, because this function's result type is Result rather
// than ScResult; the message comes from the same code.
Result<std::string> sc_query_output(std::string_view) {
  return fail(win32::error_of(kErrorCallNotImplemented));
}

}  // namespace wendrel::platform
