// A part of the program kept in a shared module of its own, loaded only by the role that needs it.
#pragma once

#include <filesystem>

#include "support/result.hpp"

namespace wendrel::platform {

// Loads the module at `path` (the exact file, never looked for elsewhere) and finds its C
// function `name`. The module stays loaded to the end of the process. The error says what the
// system's loader said: the module missing, or a library it needs missing.
Result<void*> load_module_function(const std::filesystem::path& path, const char* name);

}  // namespace wendrel::platform
