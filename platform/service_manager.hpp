// The service manager: a store of registered services, their start and stop, their status and
// the control channel to a running service, with the rights of each service's security
// descriptor checked against the caller.
//
// The program speaks to it in the Windows service manager's terms: the same access masks,
// states, controls and error numbers. On this platform the manager is a small daemon
// (`wendrel-scmd`, run as root) that keeps the store and runs each service's process under the
// service's account; the functions below talk to it over its Unix socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/identity.hpp"
#include "support/result.hpp"

namespace wendrel::platform {

// System error numbers the program relies on.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorInvalidServiceAccount = 1057;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceLogonFailed = 1069;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;
inline constexpr std::uint32_t kErrorShutdownInProgress = 1115;
inline constexpr std::uint32_t kErrorInvalidSecurityDescriptor = 1338;
inline constexpr std::uint32_t kErrorInternal = 1359;  // the manager could not write its store
inline constexpr std::uint32_t kErrorServerUnavailable = 1722;  // the manager is not running

// A failed call into the service manager: the system's error number and its message.
struct SystemError {
  std::uint32_t code = 0;
  // The system's message for the number, e.g. "Access is denied."
  std::string message() const;
  // "{message} (os error {code})"
  std::string display() const;
};

template <typename T>
using ScResult = Result<T, SystemError>;

// Where the manager listens: the socket named by this environment variable, else the default.
inline constexpr std::string_view kServiceManagerSocketVariable = "WENDREL_SCM_SOCKET";
inline constexpr std::string_view kDefaultServiceManagerSocket = "/run/wendrel-scm.sock";

// Access to the manager itself.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerCreateService = 0x0002;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
inline constexpr std::uint32_t kScManagerAllAccess = 0xF003F;

// Access to one service.
inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServicePauseContinue = 0x0040;
inline constexpr std::uint32_t kServiceInterrogate = 0x0080;
inline constexpr std::uint32_t kServiceUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceReadControl = 0x20000;
inline constexpr std::uint32_t kServiceWriteDac = 0x40000;
inline constexpr std::uint32_t kServiceWriteOwner = 0x80000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
// Generic rights, mapped onto the service rights above.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;

// Service type, start type, error control.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// States.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Controls, and the controls a service accepts.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlPause = 2;
inline constexpr std::uint32_t kControlContinue = 3;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;

inline constexpr std::uint32_t kNoError = 0;

struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// A service's status with the id of its process: 0 while it has none.
struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t process_id = 0;
  friend bool operator==(const ServiceStatusProcess&, const ServiceStatusProcess&) = default;
};

// The registration of a service.
struct ServiceConfig {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  std::uint32_t error_control = kServiceErrorNormal;
  // The command line: the program's path in double quotes when it has blanks or always, then
  // the arguments, e.g. "\"/opt/Wendrel/wendrel\" service".
  std::string binary_path;
  // "NT AUTHORITY\LocalService" runs the service as the service's account; "LocalSystem" (or
  // empty) as root.
  std::string account;
  std::string display_name;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

enum class FailureActionType : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct FailureAction {
  FailureActionType type = FailureActionType::None;
  std::uint32_t delay_ms = 0;
  friend bool operator==(const FailureAction&, const FailureAction&) = default;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

class ServiceHandle;

// An open connection to the manager with the access granted at opening.
class ServiceManagerHandle {
 public:
  // Opens the manager. Anyone may connect; creating services needs administrator rights (5).
  // 1722 when the manager is not running.
  static ScResult<ServiceManagerHandle> open(std::uint32_t access);

  // Registers a service (1073 when the name exists; 1072 when it is marked for deletion; 123
  // for a name that is not 1 to 256 printable ASCII characters without "/" and "\"; 1057 for an
  // account other than LocalSystem and LocalService; 87 for a type other than own process or a
  // start type other than auto, demand or disabled). Names compare without regard to case; an
  // empty display name becomes the name.
  ScResult<ServiceHandle> create_service(std::string_view name, const ServiceConfig& config,
                                         std::uint32_t access) const;
  // Opens a registered service with `access`, checked against its security descriptor (5);
  // 1060 when there is no such service, 1072 when it is marked for deletion. Without a stored
  // descriptor root has every right and everyone else may query.
  ScResult<ServiceHandle> open_service(std::string_view name, std::uint32_t access) const;

  // The account the manager runs "NT AUTHORITY\LocalService" services as (the LOCAL SERVICE
  // account of platform/identity.hpp), uid 0 when that is root. Any open handle may ask, whatever
  // access it was opened with.
  ScResult<Account> local_service_account() const;

  struct Connection;

 private:
  explicit ServiceManagerHandle(std::shared_ptr<Connection> connection);
  std::shared_ptr<Connection> connection_;
};

// An open service with the access granted at opening; every call checks it (5).
class ServiceHandle {
 public:
  // Replaces the whole registration (change configuration right).
  ScResult<void> change_config(const ServiceConfig& config) const;
  // Replaces only the stored command line.
  ScResult<void> set_binary_path(std::string_view binary_path) const;
  ScResult<ServiceConfig> query_config() const;
  ScResult<void> set_description(std::string_view description) const;
  ScResult<std::string> query_description() const;
  // Restart actions also need the start right. Reboot and run-command actions are kept but not
  // carried out on this platform.
  ScResult<void> set_failure_actions(const FailureActions& actions) const;
  ScResult<FailureActions> query_failure_actions() const;
  // Whether the failure actions also apply when the service stops itself with an error.
  ScResult<void> set_failure_actions_on_non_crash(bool on) const;
  ScResult<bool> query_failure_actions_on_non_crash() const;
  // The discretionary access list in descriptor-definition text ("D:(A;;CCLC...;;;SY)...").
  // 1338 when the text does not read (write access list right).
  ScResult<void> set_security(std::string_view sddl) const;
  // The stored text, or the default's when none was set.
  ScResult<std::string> query_security() const;

  // Starts the service and returns once it has sent its first status report (1056 when it runs
  // already; 1058 when disabled; 1072 when marked for deletion; 2 when its program is missing;
  // 1053 when it did not report in time, and it is killed; 1067 when its process ended first).
  // The service's entry gets the service's name, then `arguments`.
  ScResult<void> start(const std::vector<std::string>& arguments = {}) const;
  // Sends a control (stop, pause, continue, interrogate, or a user-defined one from 128 to 255;
  // shutdown is the manager's own: 87) and returns the status after the handler's answer (1062
  // when the service is not running; 1061 when it does not accept the control now; the
  // handler's answer when it is not 0; 1053 when it does not answer in time).
  ScResult<ServiceStatus> control(std::uint32_t control) const;
  ScResult<ServiceStatus> query_status() const;
  // The status with the service's process id (query-status right).
  ScResult<ServiceStatusProcess> query_status_process() const;
  // Marks the service for deletion; it goes once it has stopped. Calls on a handle to a service
  // that has gone fail with 1072.
  ScResult<void> remove() const;

 private:
  friend class ServiceManagerHandle;
  ServiceHandle(std::shared_ptr<ServiceManagerHandle::Connection> connection, std::string name,
                std::uint32_t access);
  std::shared_ptr<ServiceManagerHandle::Connection> connection_;
  std::string name_;
  std::uint32_t access_ = 0;
};

// The service side: what a service process calls.

// Answers one control with a system error number (kNoError, kErrorCallNotImplemented...).
using ServiceControlHandler = std::function<std::uint32_t(std::uint32_t control)>;
// The service's entry, run on a thread of the dispatcher with the start arguments.
using ServiceMain = std::function<void(std::vector<std::string> arguments)>;

// Connects this process to the manager that started it and runs `main` for the service `name`
// on a thread of its own, while the calling thread delivers the manager's controls to the
// registered handler; returns once `main` has returned. While it runs, SIGTERM reaches the
// handler as SHUTDOWN (or STOP, when the service does not take SHUTDOWN; a service that takes
// neither ends). Sets the service account (platform/identity.hpp) to the manager's. 1063 when
// the process was not started by the manager (or its channel was used already).
ScResult<void> run_service_dispatcher(std::string_view name, ServiceMain main);

class ServiceStatusHandle {
 public:
  // Reports the service's status to the manager (87 for an unknown state; 6 once the dispatcher
  // has ended). Reports after STOPPED are ignored.
  ScResult<void> set_status(const ServiceStatus& status) const;

  struct Channel;
  explicit ServiceStatusHandle(std::shared_ptr<Channel> channel);

 private:
  std::shared_ptr<Channel> channel_;
};

// Registers the control handler of the running service `name`; controls arrive on the
// dispatcher's thread. Only valid inside `main` of `run_service_dispatcher` (1083 elsewhere).
// Until a handler is registered, controls are answered with 1061.
ScResult<ServiceStatusHandle> register_service_control_handler(std::string_view name,
                                                               ServiceControlHandler handler);

// The state of a service as the `sc query` command prints it ("        STATE              : 4
// RUNNING" among its lines), run as a child process of its own (`wendrel-sc query NAME`, looked
// for beside the running program, then where the build put it, then on PATH). Its standard
// output, also when it reports a failure ("[SC] OpenService FAILED 1060:..."); an error only
// when it cannot be run.
Result<std::string> sc_query_output(std::string_view name);

}  // namespace wendrel::platform
