// The removal of a live link by administrator right: the program runs itself elevated with
// "unlink" and the agent id, and the command-line removal talks to the service as an
// administrator. Its outcome reaches the page as one "enrol" message of a removal.
#pragma once

#include <memory>
#include <string>

#include "tray/worker_events.hpp"
#include "tray/worker_system.hpp"

namespace wendrel::tray {

// Posts the busy message, runs the elevated removal and waits for it, then posts the removed
// link's message or a failed removal, and ends with `ConversationEnded`: the program is busy
// while it runs, so a second removal cannot start a second elevated run.
void remove_link_worker(std::shared_ptr<WorkerEvents> events, std::string agent_id, int language,
                        WorkerSystem system);

}  // namespace wendrel::tray
