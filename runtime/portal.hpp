// The agent's side of the portal: the HTTP client and its answers, and the heartbeat.
#pragma once

#include "runtime/heartbeat.hpp"      // IWYU pragma: export
#include "runtime/portal_client.hpp"  // IWYU pragma: export
