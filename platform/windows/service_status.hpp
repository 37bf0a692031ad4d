// A service's status in the program's record and in the system's.
#pragma once

#include <windows.h>

#include "platform/service_manager.hpp"

namespace wendrel::platform::windows {

// The status fields that SERVICE_STATUS and SERVICE_STATUS_PROCESS share.
template <class Native>
ServiceStatus status_from_native(const Native& native) {
  // Works for both SERVICE_STATUS and SERVICE_STATUS_PROCESS because it reads only the seven
  // fields they share by name; from SERVICE_STATUS_PROCESS the process id and service flags are
  // dropped.
  ServiceStatus status;
  status.service_type = native.dwServiceType;
  status.current_state = native.dwCurrentState;
  status.controls_accepted = native.dwControlsAccepted;
  status.win32_exit_code = native.dwWin32ExitCode;
  status.service_specific_exit_code = native.dwServiceSpecificExitCode;
  status.checkpoint = native.dwCheckPoint;
  status.wait_hint = native.dwWaitHint;
  return status;
}

// The reverse, always to a plain SERVICE_STATUS; the value-initialized struct leaves nothing
// unset, and a round trip through status_from_native gives back the same seven fields.
inline SERVICE_STATUS status_to_native(const ServiceStatus& status) {
  SERVICE_STATUS native{};
  native.dwServiceType = status.service_type;
  native.dwCurrentState = status.current_state;
  native.dwControlsAccepted = status.controls_accepted;
  native.dwWin32ExitCode = status.win32_exit_code;
  native.dwServiceSpecificExitCode = status.service_specific_exit_code;
  native.dwCheckPoint = status.checkpoint;
  native.dwWaitHint = status.wait_hint;
  return native;
}

}  // namespace wendrel::platform::windows
