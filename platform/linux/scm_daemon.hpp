// The service manager's daemon: keeps the service store, runs the services, answers programs on
// its socket. One thread, one poll loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/service_manager.hpp"

namespace wendrel::platform::scm {

// How many connections one account other than root may hold at once; further ones are closed
// as they come, so that no user can take every connection the manager serves.
inline constexpr std::size_t kMaxConnectionsPerUser = 32;

struct DaemonOptions {
  std::filesystem::path root = "/var/lib/wendrel-scm";
  std::string socket = std::string(kDefaultServiceManagerSocket);
  // The Unix account of "NT AUTHORITY\LocalService" (empty: "wendrel-service"), created as a system
  // account of its own when missing; an account shared with other programs (root, nobody, the
  // system's static accounts) is refused and the manager does not start.
  std::string service_user;
  // Where the services' standard output and error go (appended); empty: /dev/null.
  std::filesystem::path service_log;
  // How long a started service has for its first status report, a control for its answer, and a
  // stopping service (at shutdown, or after it reported STOPPED) for its end.
  std::chrono::milliseconds start_timeout{30000};
  std::chrono::milliseconds control_timeout{30000};
  std::chrono::milliseconds stop_timeout{20000};
};

// Runs the manager until SIGTERM or SIGINT, then stops every running service and returns the
// process's exit code: 0 after a clean stop, 1 when the manager could not start (the reason is
// logged). Blocks SIGCHLD, SIGTERM and SIGINT; only for a single-threaded process.
int run_daemon(const DaemonOptions& options);

}  // namespace wendrel::platform::scm
