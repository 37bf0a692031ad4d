/*
 * Carries out one removal on a worker thread. It posts the busy message, makes one elevated run of
 * the program whose exit decides the page message, and then ends the conversation.
 */
#include "tray/removal.hpp"

#include <variant>

#include "platform/elevation.hpp"
#include "tray/page/texts.hpp"
#include "tray/service_answers.hpp"
#include "tray/service_control.hpp"

namespace wendrel::tray {
namespace {

// The page message of the removal's outcome.
Json removal_outcome(const std::string& agent_id, int language, const WorkerSystem& system) {
  const auto failed = [&](std::string text) { return removal_failed_message(std::move(text)); };
  // Both a missing path lookup and a lookup that finds no path end as the agent-missing text.
  const auto program = system.program_path ? system.program_path() : std::nullopt;
  if (!program) return failed(std::string(page::page_text(language, "err.agent_missing")));
  auto outcome = platform::spawn_elevated(*program, {"unlink", agent_id});
  if (std::holds_alternative<platform::SpawnUserCancelled>(outcome)) {
    return failed(std::string(page::page_text(language, "err.cancelled_uac")));
  }
  if (auto* not_started = std::get_if<platform::SpawnNotStarted>(&outcome)) {
    return failed(page_text_args(language, "link.remove.failed", not_started->text, ""));
  }
  // Blocks this worker until the elevated process ends.
  const std::uint32_t code = std::get<platform::SpawnStarted>(outcome).process.wait_for_exit();
  if (code == 0) {
    // A success is dressed as the service's own removal answer so that it gets the same page
    // message as one; the "removed" member selects that branch.
    const Json line{{"ok", true}, {"removed", agent_id}, {"type", "done"}};
    return service_message_to_page(language, line);
  }
  if (platform::elevation_declined(code)) {
    return failed(std::string(page::page_text(language, "err.cancelled_uac")));
  }
  return failed(page_text_args(language, "link.remove.failed", exit_code_text(code), ""));
}

}  // namespace

void remove_link_worker(std::shared_ptr<WorkerEvents> events, std::string agent_id, int language,
                        WorkerSystem system) {
  // A failed post means the event loop is gone, so the worker stops without calling
  // `conversation_ended`.
  if (!events->page_message(busy_message(language))) return;
  if (!events->page_message(removal_outcome(agent_id, language, system))) return;
  events->conversation_ended();  // the program is no longer busy; the view is pushed
}

}  // namespace wendrel::tray
