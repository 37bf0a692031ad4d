// The program's words that name the system's own tools, accounts and rights. Each platform has
// its own: Windows names icacls, Administrators and UAC; this one names root and sudo.
#pragma once

#include <string>
#include <string_view>

namespace wendrel::platform {

// The context of a state folder that could not be taken back from other accounts; says what
// rights it needs.
std::string_view take_back_context();

// A failed change of the owner and access of `path`, over the system's error text `cause`.
std::string access_change_failed(std::string_view path, std::string_view cause);

// The own text of a failed call into the service manager; the system's error is its cause.
std::string_view service_call_failed();

// The context of a service manager that could not be opened.
std::string_view open_service_manager_context();

// The about text of the (hidden) `unlink` subcommand: who may run it and how the window does.
std::string_view unlink_about();

}  // namespace wendrel::platform
