// The person's preferred language for the user interface, as the system keeps it.
#pragma once

#include <optional>
#include <string>

namespace wendrel::platform {

// The first of the user's preferred UI languages ("uk-UA"); none when the system keeps no such
// list (Linux, where the language variables alone say it) or the list cannot be read.
std::optional<std::string> preferred_ui_language();

}  // namespace wendrel::platform
