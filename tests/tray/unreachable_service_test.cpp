/*
 * Tests that UnreachableService answers each request by posting events that say why the service
 * cannot be reached. A callback supplies the ServiceFacts, and the reason text depends on whether
 * the service is missing, the manager failed or the service was found. posted drains the queue
 * after each request, so each expectation sees only the events of that one call.
 */
#include "tray/window/unreachable_service.hpp"

#include <gtest/gtest.h>

#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

// What the service work posted, one line each: the event's kind and, for page messages and
// modals, the message.
std::vector<std::string> posted(EventQueue& queue) {
  std::vector<std::string> out;
  // Takes events until the queue is empty, so a later call sees only what was posted after this
  // one.
  while (auto event = queue.take()) {
    if (auto* m = std::get_if<PageMessageEvent>(&*event)) {
      out.push_back("page " + m->value.dump());
    } else if (auto* s = std::get_if<ShowModalEvent>(&*event)) {
      out.push_back("modal " + s->value.dump());
    } else if (std::holds_alternative<ConversationEndedEvent>(*event)) {
      out.push_back("ended");
    } else if (std::holds_alternative<RefreshEvent>(*event)) {
      out.push_back("refresh");
    } else if (std::holds_alternative<QuitNowEvent>(*event)) {
      out.push_back("quit");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

std::string enrol_failed(const std::string& text) {
  return "page " +
         Json{{"type", "enrol"}, {"phase", "done"}, {"ok", false}, {"message", text}}.dump();
}

// Builds the page message for one phase of a fix, in the same form as enrol_failed.
std::string fix(const std::string& phase, bool ok, const std::string& text) {
  return "page " + Json{{"type", "fix"}, {"phase", phase}, {"ok", ok}, {"message", text}}.dump();
}

TEST(UnreachableService, EveryRequestSaysWhyTheServiceCannotBeReached) {
  const std::string missing(page::page_text(0, "err.service_missing"));
  struct Case {
    const char* name;
    page::ServiceFacts service;
    std::string reason;  // as the page shows it inside the generic failure
    // Whether stopping finds nothing to stop and quits at once.
    bool stop_quits;
  };
  // Only a missing service uses the plain missing text in conversations. The other cases wrap
  // their reason in the generic failure text.
  const Case cases[] = {
      {"not installed", page::ServiceMissing{}, missing, true},
      {"manager silent", page::ServiceFailed{"IO error in winapi call"}, "IO error in winapi call",
       false},
      {"running",
       page::ServiceFound{"LocalSystem", page::ServiceRunState::Running, page::ServiceStart::Auto},
       "the window's link to the Wendrel service is not part of this build", false},
      {"stopped",
       page::ServiceFound{"LocalSystem", page::ServiceRunState::Stopped, page::ServiceStart::Auto},
       "the window's link to the Wendrel service is not part of this build", true},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<EventQueue>();
    UnreachableService service(EventProxy(queue), 0, [&c] { return c.service; });
    const std::string conversation_text =
        std::holds_alternative<page::ServiceMissing>(c.service)
            ? missing
            : fill_args(page::page_text(0, "err.generic"), c.reason);

    // Both ways of starting a conversation fail at once, each followed by an end of conversation.
    service.start_conversation();
    service.start_sign_in("github");
    EXPECT_EQ(posted(*queue), (std::vector<std::string>{enrol_failed(conversation_text), "ended",
                                                        enrol_failed(conversation_text), "ended"}))
        << c.name;

    // Removing an admin fails with the same text but asks for a refresh instead of ending a
    // conversation.
    service.start_remove_admin(std::string(64, 'a'));
    EXPECT_EQ(posted(*queue),
              (std::vector<std::string>{enrol_failed(conversation_text), "refresh"}))
        << c.name << ": no conversation, so no end of one";

    // A fix first reports busy with the stopping text, then fails with the reason, then asks for a
    // refresh.
    service.start_fix(page::FixAction::Stop);
    const std::string failed = fill_args(page::page_text(0, "svc.fix.failed"), c.reason);
    EXPECT_EQ(posted(*queue),
              (std::vector<std::string>{
                  fix("busy", true, std::string(page::page_text(0, "svc.stopping"))),
                  fix("done", false, failed), "refresh"}))
        << c.name;

    // Changing logging posts only a refresh, with no message.
    service.start_set_logging(true);
    EXPECT_EQ(posted(*queue), std::vector<std::string>{"refresh"}) << c.name;

    service.start_stop_service();
    const auto stop = posted(*queue);
    // When the service is missing or stopped, stop quits at once. Otherwise a notice modal shows
    // the reason with an OK button.
    if (c.stop_quits) {
      EXPECT_EQ(stop, std::vector<std::string>{"quit"}) << c.name << ": nothing to stop";
    } else {
      const Json notice{{"type", "modal"},
                        {"id", "notice"},
                        {"title", "Wendrel"},
                        {"text", fill_args(page::page_text(0, "menu.stop.failed"), c.reason)},
                        {"ok", std::string(page::page_text(0, "common.ok"))}};
      EXPECT_EQ(stop, std::vector<std::string>{"modal " + notice.dump()}) << c.name;
    }
  }
}

}  // namespace
}  // namespace wendrel::tray
