// A small service for the Windows service manager's tests. It runs the dispatcher, reports
// RUNNING and appends a line to its marker file at each start and stop: "start ARGS" and
// "stop CONTROL". STOP and SHUTDOWN stop it with the exit code of --exit-code; INTERROGATE is
// answered; every other control with 120.
// Options: --name NAME (the service's), --marker FILE, --exit-code N.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace {

using namespace wendrel::platform;

std::string g_marker;
std::uint32_t g_exit_code = 0;
std::string g_name;
std::mutex g_mutex;
std::condition_variable g_changed;
std::uint32_t g_stop_control = 0;

void mark(const std::string& line) {
  if (g_marker.empty()) return;
  std::ofstream(g_marker, std::ios::app) << line << "\n";
}

void service_main(std::vector<std::string> arguments) {
  auto status = register_service_control_handler(g_name, [](std::uint32_t control) {
    if (control == kControlStop || control == kControlShutdown) {
      std::lock_guard<std::mutex> hold(g_mutex);
      g_stop_control = control;
      g_changed.notify_all();
      return kNoError;
    }
    return control == kControlInterrogate ? kNoError : kErrorCallNotImplemented;
  });
  if (!status) return;
  ServiceStatus running;
  running.current_state = kServiceRunning;
  running.controls_accepted = kAcceptStop | kAcceptShutdown;
  std::string joined;
  for (const std::string& argument : arguments)
    joined += (joined.empty() ? "" : ",") + argument;
  mark("start " + joined);
  if (!status->set_status(running)) return;
  std::uint32_t control = 0;
  {
    std::unique_lock<std::mutex> hold(g_mutex);
    g_changed.wait(hold, [] { return g_stop_control != 0; });
    control = g_stop_control;
  }
  mark("stop " + std::to_string(control));
  ServiceStatus stopped;
  stopped.current_state = kServiceStopped;
  stopped.win32_exit_code = g_exit_code;
  (void)status->set_status(stopped);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--marker") g_marker = argv[i + 1];
    if (option == "--exit-code") g_exit_code = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    if (option == "--name") g_name = argv[i + 1];
  }
  auto dispatched = run_service_dispatcher(g_name, service_main);
  return dispatched ? 0 : static_cast<int>(dispatched.error().code);
}
