// wendrel-sc: prints a service's state the way `sc query NAME` does, read from the service
// manager. Exits with 0, or with the system error number of the call that failed (the system
// keeps its low eight bits).
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/service_manager.hpp"

namespace {

using namespace wendrel::platform;

// Name printed after the hex type number, or empty text for a type not listed here.
std::string_view type_name(std::uint32_t type) {
  switch (type) {
    case kServiceWin32OwnProcess:
      return "WIN32_OWN_PROCESS";
    case 0x20:
      return "WIN32_SHARE_PROCESS";
    default:
      return "";
  }
}

// Likewise for the state: an unknown state prints its number with no name.
std::string_view state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "STOPPED";
    case kServiceStartPending:
      return "START_PENDING";
    case kServiceStopPending:
      return "STOP_PENDING";
    case kServiceRunning:
      return "RUNNING";
    case kServiceContinuePending:
      return "CONTINUE_PENDING";
    case kServicePausePending:
      return "PAUSE_PENDING";
    case kServicePaused:
      return "PAUSED";
    default:
      return "";
  }
}

// Prints the failed call's name with the error's number and message; the number, cast to int,
// becomes main's exit status.
int failed(std::string_view call, const SystemError& error) {
  std::printf("[SC] %.*s FAILED %u:\n\n%s\n\n", static_cast<int>(call.size()), call.data(),
              error.code, error.message().c_str());
  return static_cast<int>(error.code);
}

void print_status(std::string_view name, const ServiceStatus& status) {
  // Tests one bit of the accepted-controls mask.
  const auto accepts = [&](std::uint32_t flag) { return (status.controls_accepted & flag) != 0; };
  std::printf("\nSERVICE_NAME: %.*s\n", static_cast<int>(name.size()), name.data());
  std::printf("        TYPE               : %x  %.*s\n", status.service_type,
              static_cast<int>(type_name(status.service_type).size()),
              type_name(status.service_type).data());
  std::printf("        STATE              : %u  %.*s\n", status.current_state,
              static_cast<int>(state_name(status.current_state).size()),
              state_name(status.current_state).data());
  // Each control prints one of two words, depending on whether its bit is set.
  std::printf("                                (%s, %s, %s)\n",
              accepts(kAcceptStop) ? "STOPPABLE" : "NOT_STOPPABLE",
              accepts(kAcceptPauseContinue) ? "PAUSABLE" : "NOT_PAUSABLE",
              accepts(kAcceptShutdown) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", status.win32_exit_code,
              status.win32_exit_code);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", status.service_specific_exit_code,
              status.service_specific_exit_code);
  std::printf("        CHECKPOINT         : 0x%x\n", status.checkpoint);
  std::printf("        WAIT_HINT          : 0x%x\n", status.wait_hint);
}

}  // namespace

int main(int argc, char** argv) {
  // Only "query NAME" is accepted; any other argument count or verb prints the usage and exits
  // with 1.
  if (argc != 3 || std::string_view(argv[1]) != "query") {
    std::printf(
        "DESCRIPTION:\n        Shows the state of a service.\nUSAGE:\n"
        "        wendrel-sc query [service name]\n");
    return 1;
  }
  const std::string_view name = argv[2];
  // Each step needs the handle from the one before (manager, service, status); the first to fail
  // names its call and ends the program.
  auto manager = ServiceManagerHandle::open(kScManagerConnect);
  if (!manager) return failed("OpenSCManager", manager.error());
  auto service = manager->open_service(name, kServiceQueryStatus);
  if (!service) return failed("OpenService", service.error());
  auto status = service->query_status();
  if (!status) return failed("QueryServiceStatus", status.error());
  print_status(name, *status);
  std::printf("\n");
  return 0;
}
