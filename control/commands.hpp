// The console's subcommands: each one action that ends the process (`run` and `service` keep it
// alive until they are stopped). Result lines go to `out`, the `run` command's start line to
// `err`.
#pragma once

#include <iosfwd>
#include <string_view>

#include <filesystem>

#include "control/cli.hpp"
#include "platform/link_pipe.hpp"
#include "runtime/state_dir.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel {

// Runs one parsed subcommand.
Result<void> run_command(const Cli& cli, std::ostream& out, std::ostream& err);

// The settings of one binding under `run`: with the portal override every binding talks to the
// override's portal; without it, to the portal saved in its state.json, else the built-in one.
SupervisorSettings binding_settings(bool portal_override, const StateDir& dir);

// `status`: the aggregate status of `state_dir` and every link's, as text or as JSON.
Result<void> print_status(const StateDir& state_dir, bool json, std::ostream& out);

// `unlink`: asks the service serving the link pipe at `pipe` to remove the link of `agent`, and
// prints "Removed {agent} from this computer." when it did. Errors: "not an agent id: {}"
// before the pipe is touched; the system's for the pipe; "the process serving the link pipe is
// not the service (user {uid})"; the service's message, else its error code, else "the service
// refused".
Result<void> unlink_link(std::string_view agent, std::ostream& out,
                         const std::filesystem::path& pipe = platform::link_pipe_path());

// One status as the `status` command's JSON shows it: every member, absent ones as null.
Json link_status_json(const Status& status);

}  // namespace wendrel
