// The agent's side of the portal: the HTTP client and its answers, and the heartbeat.
#pragma once

#include "agent/heartbeat.hpp"      // IWYU pragma: export
#include "agent/portal_client.hpp"  // IWYU pragma: export
