/*
 * Builds the service socket path under run/Wendrel, below WENDREL_SYSTEM_ROOT when set and
 * non-empty, otherwise below "/".
 */
#include "platform/link_pipe_path.hpp"

#include <cstdlib>

namespace wendrel::platform {

std::filesystem::path link_pipe_path() {
  const char* root = std::getenv("WENDREL_SYSTEM_ROOT");
  const std::filesystem::path base = root == nullptr || *root == '\0' ? "/" : root;
  return base / "run/Wendrel/Wendrel-service.sock";
}

}  // namespace wendrel::platform
