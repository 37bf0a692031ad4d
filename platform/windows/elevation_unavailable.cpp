// Elevated runs, until the Windows elevation code lands: nothing can be started elevated.
#include "platform/elevation.hpp"

namespace wendrel::platform {

std::filesystem::path elevation_program() {
  return {};
}

void set_elevation_program(std::optional<std::filesystem::path>) {}

ElevatedProcess::~ElevatedProcess() = default;

std::uint32_t ElevatedProcess::wait_for_exit() {
  return 4294967295u;
}

bool elevation_declined(std::uint32_t exit_code) {
  return exit_code == kElevationDismissed || exit_code == kElevationRefused;
}

SpawnOutcome spawn_elevated(const std::filesystem::path&, const std::vector<std::string>&) {
  return SpawnNotStarted{"elevation is not available in this build"};
}

}  // namespace wendrel::platform
