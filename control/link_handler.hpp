// Performs one checked link request for a client of the link pipe, inside the service: lists the
// bindings, switches the log file, removes a binding after checking the client's authority, or
// links the computer through an enrolment flow, asking the window when the portal wants more.
// It writes every line of the conversation itself and returns the final line.
//
// Log targets `wendrel_agent::log` (the logging switch) and `wendrel_agent::session`.
#pragma once

#include <functional>
#include <string_view>

#include "control/link_request.hpp"
#include "control/window_connection.hpp"
#include "runtime/portal_client.hpp"
#include "runtime/state_dir.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace wendrel {

inline constexpr std::string_view kSessionLogTarget = "wendrel_agent::session";
inline constexpr std::string_view kUnlinkPath = "/api/link/unlink";
inline constexpr std::string_view kLoginPath = "/api/login";
// Sign-in requests of one removal before it gives up.
inline constexpr int kSignInAttempts = 6;

// What the handler gets from the server.
struct LinkHooks {
  // Tells the binding runner to (re)start a new binding. Error: "the service is stopping".
  std::function<Result<void>(std::string_view agent_id)> hand_link;
  // Asks the binding runner to remove a binding: true when it did, false when it serves none of
  // that id. Errors: the runner's; "the service did not finish the removal in time"; "the
  // service is stopping".
  std::function<Result<bool>(std::string_view agent_id)> hand_removal;
  // The client is an elevated administrator.
  bool client_is_admin = false;
};

// Handles `request` and returns the final line written (also when writing it failed).
Json handle_link_request(WindowConnection& connection, LinkRequest request,
                         const PortalClient& client, const StateDir& state_dir,
                         const HostFacts& host, const LinkHooks& hooks);

}  // namespace wendrel
