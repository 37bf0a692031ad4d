// Opening a URL with the system's handler for it (the person's browser for http and https).
#pragma once

#include <string>

#include "support/result.hpp"

namespace wendrel::platform {

// Hands `url` to the desktop's default handler for its scheme; never through a shell.
Result<void> open_url(const std::string& url);

}  // namespace wendrel::platform
