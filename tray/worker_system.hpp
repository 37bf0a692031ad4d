// What the window program's workers use of the system: the service manager, the clock of their
// waits, the running program's path (for elevated runs of itself) and the link pipe's path. The
// program takes the defaults; tests put fakes and stand-ins in their place.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/link_pipe.hpp"
#include "tray/service_manager_api.hpp"

namespace wendrel::tray {

// The running program's path as the system reports it; none when it cannot be found.
std::optional<std::filesystem::path> own_program_path();

struct WorkerSystem {
  std::shared_ptr<ServiceManagerApi> services = system_service_manager();
  std::shared_ptr<WaitClock> clock = system_wait_clock();
  std::function<std::optional<std::filesystem::path>()> program_path = own_program_path;
  std::filesystem::path link_pipe = platform::link_pipe_path();
};

}  // namespace wendrel::tray
