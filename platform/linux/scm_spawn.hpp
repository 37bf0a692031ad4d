// Starting a service's process: its account, a clean environment, the control channel.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/scm_accounts.hpp"
#include "platform/service_manager.hpp"

namespace wendrel::platform::scm {

// The descriptor number the control channel has in the service's process.
inline constexpr int kChannelDescriptor = 3;

struct SpawnPlan {
  std::vector<std::string> argv;         // the program first
  UnixAccount account;                   // whom the process runs as
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  int output_fd = -1;                    // standard output and error; -1: /dev/null
};

struct SpawnedProcess {
  pid_t pid = -1;
  int channel = -1;  // the manager's end of the control channel: non-blocking, close-on-exec
};

// Forks and executes the plan: a new session, standard input from /dev/null, the account's
// groups and ids (unless they are already the process's), the working folder "/", and the
// channel's other end as descriptor 3 (no descriptor above it is passed on). Returns once the
// program runs; fails with 2 when the program is not there, 5 when it may not be run, 1069 when the
// account cannot be taken, 1067 otherwise. Only for a single-threaded caller.
ScResult<SpawnedProcess> spawn_service_process(const SpawnPlan& plan);

}  // namespace wendrel::platform::scm
