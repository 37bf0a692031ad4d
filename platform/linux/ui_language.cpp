/*
 * This platform never reports a preferred interface language.
 */
#include "platform/ui_language.hpp"

namespace wendrel::platform {

std::optional<std::string> preferred_ui_language() {
  return std::nullopt;
}

}  // namespace wendrel::platform
