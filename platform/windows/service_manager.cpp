// The service control manager's API: the manager, registered services, their configuration,
// descriptors, failure actions, start, controls and status.
#include "platform/service_manager.hpp"

#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/windows/service_status.hpp"
#include "platform/windows/win32.hpp"

namespace wendrel::platform {

using win32::narrow;
using windows::status_from_native;

// An open manager or service handle, closed with its last owner.
struct ServiceManagerHandle::Connection {
  // Copying is deleted so each SC_HANDLE is closed by one Connection only. ServiceManagerHandle
  // and ServiceHandle share it through shared_ptr, so copies of those handles stay usable until
  // the last one is gone.
  explicit Connection(SC_HANDLE h) : handle(h) {}
  ~Connection() { CloseServiceHandle(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  SC_HANDLE handle;
};

namespace {

using Connection = ServiceManagerHandle::Connection;

std::wstring widen(std::string_view text) {
  return win32::wide(text);
}

// UTF-8 of a text the system handed over; empty for none.
std::string narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : win32::narrow(text);
}

// Reads the thread's last error at once, so it must be called straight after the failing call,
// before anything else can overwrite it.
Failure<SystemError> last_error() {
  return fail(SystemError{GetLastError()});
}

// A query that first asks for its size: `call(buffer, size, &needed)`. The buffer is aligned
// for the records the queries fill in.
template <class Call>
ScResult<std::vector<std::uint64_t>> sized_query(Call call) {
  // The buffer starts at one 8-byte word. Each ERROR_INSUFFICIENT_BUFFER resizes it to the
  // reported need and tries again. After four refusals the thread's last error is returned, so a
  // need that keeps growing between calls cannot loop forever.
  DWORD needed = 0;
  std::vector<std::uint64_t> buffer(1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    if (call(reinterpret_cast<BYTE*>(buffer.data()), size, &needed)) return buffer;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return last_error();
    // Rounds up by a whole word: a need of 36 bytes gives 36/8+1 = 5 words, or 40 bytes; an exact
    // 40 gives 6 words, one spare.
    buffer.assign(needed / sizeof(std::uint64_t) + 1, 0);
  }
  return last_error();
}

// Null for an empty text: "not given" to the calls that take optional texts.
const wchar_t* optional_text(const std::wstring& text) {
  return text.empty() ? nullptr : text.c_str();
}

}  // namespace

ServiceManagerHandle::ServiceManagerHandle(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

ScResult<ServiceManagerHandle> ServiceManagerHandle::open(std::uint32_t access) {
  // Null machine and database names open the local machine's active service database with the
  // rights in access.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) return last_error();
  return ServiceManagerHandle(std::make_shared<Connection>(manager));
}

ScResult<ServiceHandle> ServiceManagerHandle::create_service(std::string_view name,
                                                             const ServiceConfig& config,
                                                             std::uint32_t access) const {
  const std::wstring wide_name = widen(name);
  const std::wstring display = widen(config.display_name);
  const std::wstring binary = widen(config.binary_path);
  const std::wstring account = widen(config.account);
  // An empty display name or account goes in as null, leaving the choice to the call's defaults.
  // The load order group, tag, dependencies and password are not given.
  SC_HANDLE service =
      CreateServiceW(connection_->handle, wide_name.c_str(), optional_text(display), access,
                     config.service_type, config.start_type, config.error_control, binary.c_str(),
                     nullptr, nullptr, nullptr, optional_text(account), nullptr);
  if (service == nullptr) return last_error();
  // The handle keeps the name and the access it was opened with alongside the shared connection.
  return ServiceHandle(std::make_shared<Connection>(service), std::string(name), access);
}

ScResult<ServiceHandle> ServiceManagerHandle::open_service(std::string_view name,
                                                           std::uint32_t access) const {
  const std::wstring wide_name = widen(name);
  SC_HANDLE service = OpenServiceW(connection_->handle, wide_name.c_str(), access);
  if (service == nullptr) return last_error();
  return ServiceHandle(std::make_shared<Connection>(service), std::string(name), access);
}

// Every call fails the same way, so callers need another path for an account on this platform.
ScResult<Account> ServiceManagerHandle::local_service_account() const {
  // LocalService is a system account here, not a user id the program could adopt.
  return fail(SystemError{kErrorCallNotImplemented});
}

ServiceHandle::ServiceHandle(std::shared_ptr<Connection> connection, std::string name,
                             std::uint32_t access)
    : connection_(std::move(connection)), name_(std::move(name)), access_(access) {}

ScResult<void> ServiceHandle::change_config(const ServiceConfig& config) const {
  const std::wstring binary = widen(config.binary_path);
  const std::wstring account = widen(config.account);
  const std::wstring display = widen(config.display_name);
  // An empty list (two NULs) removes every dependency; an empty password says there is none.
  static const wchar_t kNoDependencies[2] = {L'\0', L'\0'};
  // Every field of config is written, unlike in set_binary_path. Only the load order group and tag
  // are kept, since they are passed as null.
  if (!ChangeServiceConfigW(connection_->handle, config.service_type, config.start_type,
                            config.error_control, binary.c_str(), nullptr, nullptr, kNoDependencies,
                            optional_text(account), L"", optional_text(display))) {
    return last_error();
  }
  return {};
}

ScResult<void> ServiceHandle::set_binary_path(std::string_view binary_path) const {
  const std::wstring binary = widen(binary_path);
  // SERVICE_NO_CHANGE for the three numbers and null for every text leave everything but the
  // binary path as it was.
  if (!ChangeServiceConfigW(connection_->handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            SERVICE_NO_CHANGE, binary.c_str(), nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr)) {
    return last_error();
  }
  return {};
}

ScResult<ServiceConfig> ServiceHandle::query_config() const {
  auto buffer = sized_query([this](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfigW(connection_->handle, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(data),
                               size, needed) != FALSE;
  });
  if (!buffer) return buffer.failure();
  // The record's texts point into buffer itself, so they are copied out into config before buffer
  // is freed on return; a null text becomes an empty string.
  const auto* native = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer->data());
  ServiceConfig config;
  config.service_type = native->dwServiceType;
  config.start_type = native->dwStartType;
  config.error_control = native->dwErrorControl;
  config.binary_path = narrow(native->lpBinaryPathName);
  config.account = narrow(native->lpServiceStartName);
  config.display_name = narrow(native->lpDisplayName);
  return config;
}

ScResult<void> ServiceHandle::set_description(std::string_view description) const {
  std::wstring text = widen(description);
  SERVICE_DESCRIPTIONW info{};
  // text.data() is never null, so an empty description is sent as an empty text, which removes any
  // description set before instead of leaving it.
  info.lpDescription = text.data();
  if (!ChangeServiceConfig2W(connection_->handle, SERVICE_CONFIG_DESCRIPTION, &info)) {
    return last_error();
  }
  return {};
}

ScResult<std::string> ServiceHandle::query_description() const {
  auto buffer = sized_query([this](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(connection_->handle, SERVICE_CONFIG_DESCRIPTION, data, size,
                                needed) != FALSE;
  });
  if (!buffer) return buffer.failure();
  return narrow(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer->data())->lpDescription);
}

ScResult<void> ServiceHandle::set_failure_actions(const FailureActions& actions) const {
  std::vector<SC_ACTION> native;
  native.reserve(actions.actions.size());
  for (const FailureAction& action : actions.actions) {
    // Types are cast straight across, so FailureActionType values must match the system's
    // SC_ACTION_TYPE numbers.
    native.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(action.type), action.delay_ms});
  }
  // Empty texts remove a reboot message and a command set before.
  wchar_t none[1] = {L'\0'};
  SERVICE_FAILURE_ACTIONSW info{};
  info.dwResetPeriod = actions.reset_period_s;
  info.lpRebootMsg = none;
  info.lpCommand = none;
  info.cActions = static_cast<DWORD>(native.size());
  info.lpsaActions = native.data();
  if (!ChangeServiceConfig2W(connection_->handle, SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
    return last_error();
  }
  return {};
}

ScResult<FailureActions> ServiceHandle::query_failure_actions() const {
  auto buffer = sized_query([this](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(connection_->handle, SERVICE_CONFIG_FAILURE_ACTIONS, data, size,
                                needed) != FALSE;
  });
  if (!buffer) return buffer.failure();
  const auto* native = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer->data());
  FailureActions actions;
  actions.reset_period_s = native->dwResetPeriod;
  // The pointer is checked as well as the count, so a record with no action list gives an empty
  // actions vector.
  for (DWORD i = 0; i < native->cActions && native->lpsaActions != nullptr; ++i) {
    actions.actions.push_back(FailureAction{
        static_cast<FailureActionType>(native->lpsaActions[i].Type), native->lpsaActions[i].Delay});
  }
  return actions;
}

ScResult<void> ServiceHandle::set_failure_actions_on_non_crash(bool on) const {
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  // When set, failure actions also run when the service stops with a nonzero exit code, not only
  // when its process ends without reporting a stop.
  flag.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
  if (!ChangeServiceConfig2W(connection_->handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return last_error();
  }
  return {};
}

ScResult<bool> ServiceHandle::query_failure_actions_on_non_crash() const {
  auto buffer = sized_query([this](BYTE* data, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(connection_->handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, data,
                                size, needed) != FALSE;
  });
  if (!buffer) return buffer.failure();
  return reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer->data())
             ->fFailureActionsOnNonCrashFailures != FALSE;
}

ScResult<void> ServiceHandle::set_security(std::string_view sddl) const {
  const std::wstring text = widen(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    // A text that does not parse is reported as kErrorInvalidSecurityDescriptor, not as the
    // thread's last error.
    return fail(SystemError{kErrorInvalidSecurityDescriptor});
  }
  const BOOL applied =
      SetServiceObjectSecurity(connection_->handle, DACL_SECURITY_INFORMATION, descriptor);
  // The error is read before LocalFree, which may change the thread's last error. The descriptor
  // is freed whether or not it was applied.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (!applied) return fail(SystemError{error});
  return {};
}

ScResult<std::string> ServiceHandle::query_security() const {
  auto buffer = sized_query([this](BYTE* data, DWORD size, DWORD* needed) {
    // Only the access list is asked for and converted, so the text has a D: part and no owner.
    return QueryServiceObjectSecurity(connection_->handle, DACL_SECURITY_INFORMATION, data, size,
                                      needed) != FALSE;
  });
  if (!buffer) return buffer.failure();
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          buffer->data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return last_error();
  }
  // The text is turned into UTF-8 before LocalFree releases the system's buffer.
  std::string sddl = narrow(text);
  LocalFree(text);
  return sddl;
}

ScResult<void> ServiceHandle::start(const std::vector<std::string>& arguments) const {
  std::vector<std::wstring> wide;
  wide.reserve(arguments.size());
  for (const std::string& argument : arguments)
    wide.push_back(widen(argument));
  // The pointers refer to the strings in wide, which must stay unchanged until StartServiceW
  // returns. An empty list passes a null array with a count of 0.
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : wide)
    pointers.push_back(argument.c_str());
  if (!StartServiceW(connection_->handle, static_cast<DWORD>(pointers.size()),
                     pointers.empty() ? nullptr : pointers.data())) {
    return last_error();
  }
  return {};
}

ScResult<ServiceStatus> ServiceHandle::control(std::uint32_t control) const {
  SERVICE_STATUS native{};
  // The status that comes back is the one the manager returns with the control.
  if (!ControlService(connection_->handle, control, &native)) return last_error();
  return status_from_native(native);
}

ScResult<ServiceStatus> ServiceHandle::query_status() const {
  SERVICE_STATUS native{};
  if (!QueryServiceStatus(connection_->handle, &native)) return last_error();
  return status_from_native(native);
}

ScResult<ServiceStatusProcess> ServiceHandle::query_status_process() const {
  SERVICE_STATUS_PROCESS native{};
  DWORD needed = 0;
  // SERVICE_STATUS_PROCESS has a fixed size, so one call with the record itself is enough and
  // sized_query is not needed.
  if (!QueryServiceStatusEx(connection_->handle, SC_STATUS_PROCESS_INFO,
                            reinterpret_cast<BYTE*>(&native), sizeof(native), &needed)) {
    return last_error();
  }
  return ServiceStatusProcess{status_from_native(native), native.dwProcessId};
}

ScResult<void> ServiceHandle::remove() const {
  // DeleteService marks the service for deletion. The system removes it once it has stopped and
  // every handle to it, this one included, is closed.
  if (!DeleteService(connection_->handle)) return last_error();
  return {};
}

}  // namespace wendrel::platform
