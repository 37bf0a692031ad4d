// This computer's name, as the system names it.
#pragma once

#include <optional>
#include <string>

namespace wendrel::platform {

// The computer's name: on Windows the COMPUTERNAME variable, here the system's host name (what
// `uname -n` shows), which a service and most sessions have while the variables are unset. None
// when the system gives no name or one that is not UTF-8.
std::optional<std::string> computer_name();

}  // namespace wendrel::platform
