// The subcommands that register the agent's service, remove it, start it and stop it.
//
// The service runs only from its installed place, {Program Files}/Wendrel/wendrel, never from the
// copy that registers it: `install` refuses a place below a link and a copy that is not the
// installed one, secures the state folder, then creates (or updates) the registration.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include "platform/service_manager.hpp"
#include "support/result.hpp"

namespace wendrel {

inline constexpr std::string_view kServiceDisplayName = "Wendrel agent";
inline constexpr std::string_view kServiceAccount = "NT AUTHORITY\\LocalService";
inline constexpr std::string_view kServiceDescription =
    "NAT-traversal tunnels for Kavro Connection Manager";
// The service's access list: SYSTEM may query, start, stop, pause, interrogate and read it;
// Administrators may also change the configuration, delete, change the access list and take
// ownership; signed-in users may query, start, stop and interrogate (so the window program starts
// and stops the service without elevation); service accounts may only query and interrogate.
inline constexpr std::string_view kServiceSecurity =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
    "(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";
// The program's folder under Program Files and its file name there.
inline constexpr std::string_view kProgramFolder = "Wendrel";
inline constexpr std::string_view kProgramFile = "wendrel";

// The access `install` asks for on the service: query and change configuration, query status,
// start, stop, delete, change the access list.
inline constexpr std::uint32_t kInstallAccess =
    platform::kServiceQueryConfig | platform::kServiceChangeConfig | platform::kServiceQueryStatus |
    platform::kServiceStart | platform::kServiceStop | platform::kServiceDelete |
    platform::kServiceWriteDac;

// The place the service runs from. Error: "find the Program Files folder".
Result<std::filesystem::path> expected_program_path();

// The stored command line of the service: "\"{program}\" service".
std::string service_command_line(const std::filesystem::path& program);

// The registration `install` writes for `program`: own process, automatic start, normal error
// control, the command line above, the LocalService account, the display name.
platform::ServiceConfig service_registration(const std::filesystem::path& program);

// Restart after 5 s, 30 s and 60 s; the failure count is reset after a day.
platform::FailureActions service_failure_actions();

// Refuses a program path that is, or lies below, a link: examines `program` and each parent up to
// but not including the root, without following links. Errors, under "refusing to register a
// service below a link": "look at {path}" over the system's error, "{path} is a link or
// junction".
Result<void> check_no_link_below(const std::filesystem::path& program);

// Passes only when `running` and `expected` both resolve to the same canonical path and the file
// name of `running` is "wendrel" in any letter case. Error: "Wendrel runs as a service only from
// {expected}; run the Wendrel installer (this copy is {running})".
Result<void> check_program_location(const std::filesystem::path& running,
                                    const std::filesystem::path& expected);

// Takes the account the manager runs LocalService services as for the service's account: the
// state folder is then made safe for that account, and a link pipe served by it is the service's.
// A manager that cannot be asked leaves the account as it is (root: only root's pipe is trusted);
// opening the manager to register the service then reports what is wrong.
void adopt_local_service_account();

// `install`: registers (or updates) the service and prints its line to `out`; with `start` also
// starts it, ignoring a failed start when the service reports RUNNING.
Result<void> install_service(bool start, std::ostream& out);
// As `install_service`, for the program at `running` (the running program's path).
Result<void> install_service_from(const std::filesystem::path& running, bool start,
                                  std::ostream& out);

// How `uninstall` waits between two looks at a stopping service.
using Pause = std::function<void(std::chrono::milliseconds)>;

// `uninstall`: stops the service when it runs (waiting at most 50 looks, 200 ms apart), deletes
// it and prints its line to `out`. The state folder stays with its links, but nothing in it is
// left to the service's account (owner root, no group access); the pipe's folder is removed.
Result<void> uninstall_service(std::ostream& out);
Result<void> uninstall_service(std::ostream& out, const Pause& pause);

// `start`: starts the service; prints nothing.
Result<void> start_service_command();

// `stop`: sends the service the stop control; a service that is not running counts as stopped.
// Error, other than those of opening: "stop the service: IO error in winapi call".
Result<void> stop_service();

}  // namespace wendrel
