/*
 * Answers each piece of service work as a failure, without ever reaching the service. Each request
 * reads the service's facts afresh through the injected reader, then posts page messages,
 * refreshes, a conversation end, a modal or a quit to the event loop through the proxy, ignoring
 * whether each post succeeds. The reason text comes from unreachable_reason: the localized
 * missing-service text, the manager's own error, or the fixed link-pipe text when the service is
 * found.
 */
#include "tray/window/unreachable_service.hpp"

#include "tray/page/messages.hpp"
#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

// Said when the manager knows the service but the window has no way to talk to it.
constexpr std::string_view kNoLinkPipe =
    "the window's link to the Wendrel service is not part "
    "of this build";

}  // namespace

std::string unreachable_reason(const page::ServiceFacts& service, int language) {
  if (std::holds_alternative<page::ServiceMissing>(service))
    return std::string(page::page_text(language, "err.service_missing"));
  if (const auto* failed = std::get_if<page::ServiceFailed>(&service)) return failed->error;
  return std::string(kNoLinkPipe);
}

UnreachableService::UnreachableService(EventProxy proxy, int language,
                                       std::function<page::ServiceFacts()> service)
    : proxy_(std::move(proxy)), language_(language), service_(std::move(service)) {}

// A missing service shows its localized text alone; every other case fills the reason from
// unreachable_reason into the generic error text.
Json UnreachableService::failed_enrolment() {
  const page::ServiceFacts service = service_();
  std::string text;
  if (std::holds_alternative<page::ServiceMissing>(service)) {
    text = page::page_text(language_, "err.service_missing");
  } else {
    text = fill_args(page::page_text(language_, "err.generic"),
                     unreachable_reason(service, language_));
  }
  return page::enrol_done({false, std::move(text), {}, false});
}

// The failed enrolment is queued before the end of the conversation, so the loop handles them in
// that order.
void UnreachableService::fail_conversation() {
  (void)proxy_.post(PageMessageEvent{failed_enrolment()});
  (void)proxy_.post(ConversationEndedEvent{});
}

void UnreachableService::start_conversation() {
  fail_conversation();
}

void UnreachableService::start_sign_in(const std::string&) {
  fail_conversation();
}

// Posts the busy phase and then, at once, the failed done phase with the reason and a refresh. The
// Stop action picks the stopping text; any other action picks the starting text.
void UnreachableService::start_fix(page::FixAction action) {
  (void)proxy_.post(PageMessageEvent{page::fix_message(
      page::FixPhase::Busy, true,
      page::page_text(language_,
                      action == page::FixAction::Stop ? "svc.stopping" : "svc.starting"))});
  const std::string text = fill_args(page::page_text(language_, "svc.fix.failed"),
                                     unreachable_reason(service_(), language_));
  (void)proxy_.post(PageMessageEvent{page::fix_message(page::FixPhase::Done, false, text)});
  (void)proxy_.post(RefreshEvent{});
}

void UnreachableService::start_set_logging(bool) {
  // The switch stays as it was; the next view shows it.
  (void)proxy_.post(RefreshEvent{});
}

// A service that is missing, or found and stopped, lets the program quit at once. A found service
// in any other state, or a failed read, gets a notice modal with the reason.
void UnreachableService::start_stop_service() {
  const page::ServiceFacts service = service_();
  const auto* found = std::get_if<page::ServiceFound>(&service);
  // Nothing to stop: a service that is not installed or already stopped.
  if (std::holds_alternative<page::ServiceMissing>(service) ||
      (found != nullptr && found->state == page::ServiceRunState::Stopped)) {
    (void)proxy_.post(QuitNowEvent{});
    return;
  }
  (void)proxy_.post(
      ShowModalEvent{page::notice_modal("Wendrel",
                                        fill_args(page::page_text(language_, "menu.stop.failed"),
                                                  unreachable_reason(service, language_)),
                                        page::page_text(language_, "common.ok"))});
}

void UnreachableService::start_remove_admin(const std::string&) {
  // Not a conversation: the busy flag is not touched.
  (void)proxy_.post(PageMessageEvent{failed_enrolment()});
  (void)proxy_.post(RefreshEvent{});
}

}  // namespace wendrel::tray
