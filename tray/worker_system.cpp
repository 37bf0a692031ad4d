/*
 * Wraps the platform's executable-path lookup so a failure becomes an empty optional, dropping its
 * error.
 */
#include "tray/worker_system.hpp"

#include "platform/known_folders.hpp"

namespace wendrel::tray {

std::optional<std::filesystem::path> own_program_path() {
  auto path = platform::current_executable_path();
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace wendrel::tray
