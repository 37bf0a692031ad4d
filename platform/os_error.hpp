// The text of a system error number as the program shows it.
#pragma once

#include <string>

namespace wendrel::platform {

// "{the system's message} (os error {number})", e.g. "Connection refused (os error 111)".
std::string os_error_text(int error);

}  // namespace wendrel::platform
