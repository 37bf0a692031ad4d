// The process-wide choices of the command line: which state folder a command works on and which
// portal an enrolment (or, with the override, every binding under `run`) talks to.
//
// The environment overrides WENDREL_STATE_DIR and WENDREL_PORTAL count only in a process that is
// not elevated: an administrator's command always works on the machine's own folder and the
// portals saved with the links.
#pragma once

#include <optional>
#include <string>

#include "runtime/environment.hpp"
#include "runtime/state_dir.hpp"

namespace wendrel::process {

// The state folder of a command: WENDREL_STATE_DIR exactly as set (nothing trimmed) when it is
// set, not empty and the process is not elevated; else the machine's default folder.
StateDir state_dir(const EnvLookup& env, bool elevated);
StateDir state_dir();

// The portal override: WENDREL_PORTAL (valid UTF-8) with white space cut at both ends and every
// trailing "/" cut, when the process is not elevated and something is left; none otherwise.
std::optional<std::string> portal_override(const EnvLookup& env, bool elevated);
std::optional<std::string> portal_override();

// The portal base URL of a command: the override, else the built-in default portal.
std::string portal_url(const EnvLookup& env, bool elevated);
std::string portal_url();

}  // namespace wendrel::process
