// One binding's supervisor: waits until the binding is enrolled, keeps its tunnel endpoint
// running and watched, sends its signed heartbeats to the portal, applies the portal's answers
// (configuration, sessions, revocation) and keeps the binding's `status.json` current, until the
// stop signal fires or the portal revokes the agent.
//
// Log target `wendrel_agent::supervisor`; every event carries the field `binding` (the agent id,
// the binding folder's name).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/agent.hpp"
#include "runtime/portal_client.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/result.hpp"

namespace wendrel {

inline constexpr std::string_view kSupervisorLogTarget = "wendrel_agent::supervisor";

// A retry delay that starts at `initial` and doubles up to `maximum` (`initial` is not capped).
struct Backoff {
  std::optional<std::chrono::milliseconds> current;
  std::chrono::milliseconds initial{0};
  std::chrono::milliseconds maximum{0};

  std::chrono::milliseconds next_backoff() {
    if (!current) {
      current = initial;
    } else {
      current = std::min(*current * 2, maximum);
    }
    return *current;
  }
  void reset() { current.reset(); }
};

// The jitter factor for a wall-clock reading: 0, 0.02, ..., 0.18 from the digit of 100 ns of
// the current second; 0 before 1970.
double jitter_factor(std::chrono::system_clock::time_point wall);

// `delay` plus `delay` times the jitter factor of `wall`.
std::chrono::milliseconds with_jitter(std::chrono::milliseconds delay,
                                      std::chrono::system_clock::time_point wall);

// The relay connections for a log line: "no endpoint running" without a list, a fixed text for
// an empty list, else "{url} connected" / "{url} connecting" / "{url} not connected ({error})"
// joined by "; ".
std::string relay_summary(const std::optional<std::vector<RelayStatus>>& relays);

// Why a heartbeat carried no home relay, for its log line: "left out: the portal refused it"
// while the relay is left out after a refusal; "the connected relay is none of this link's"
// when a relay is connected but not one the link names; else "none connected".
std::string no_home_relay_reason(bool left_out,
                                 const std::optional<std::vector<RelayStatus>>& relays);

// A 400 "invalid_request" or a 401 "invalid_signature" answer.
bool is_heartbeat_refusal(const PortalAnswer& answer);

// Runs the binding's supervisor until `stop` fires (Stopped) or the portal revokes the agent
// (Revoked). Errors: a binding file that cannot be read or is malformed, a failed wipe after a
// revocation.
asio::awaitable<Result<AgentOutcome>> run_supervisor(SupervisorSettings settings, StopSignal stop);

}  // namespace wendrel
