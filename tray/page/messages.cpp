/*
 * Builds the JSON messages the program sends to the page and delivers them as scripts. page_script
 * wraps a message in a call to the page's receiver. PageChannel holds messages until mark_ready,
 * then runs them in the order they were sent. push_view_if_changed sends a view only when it
 * differs from the last one sent. The other builders assemble modal, enrol and fix messages, each
 * with a "type" member.
 */
#include "tray/page/messages.hpp"

#include <utility>

namespace wendrel::page {
namespace {

// U+2028 and U+2029 in UTF-8.
constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";

// The search resumes after the inserted text, so a replacement that contains `from` is never
// matched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Json enrol(std::string_view phase) {
  Json message = Json::object();
  message["type"] = "enrol";
  message["phase"] = phase;
  return message;
}

}  // namespace

std::string page_script(const Json& message) {
  // The message is dumped compact and without forcing ASCII; invalid UTF-8 is replaced instead of
  // throwing.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // U+2028 and U+2029 are valid inside JSON strings but end a line in older JavaScript source, so
  // they are escaped before the text becomes a script.
  replace_all(text, kLineSeparator, "\\u2028");
  replace_all(text, kParagraphSeparator, "\\u2029");
  // The guard makes the script do nothing while the page has no receiver defined.
  std::string script = "window.Zelm&&window.Zelm.receive(";
  script += text;
  script += ");";
  return script;
}

PageChannel::PageChannel(RunScript run) : run_(std::move(run)) {}

void PageChannel::send(const Json& message) {
  if (!ready_) {
    pending_.push_back(message);
    return;
  }
  // A script that cannot be started is dropped; the next view brings the page up to date.
  (void)run_(page_script(message));
}

void PageChannel::mark_ready() {
  if (ready_) return;
  ready_ = true;
  // ready_ is set before the flush, so each queued message goes straight to run_; swapping the
  // queue out first leaves pending_ empty.
  std::vector<Json> queued = std::exchange(pending_, {});
  for (const Json& message : queued)
    send(message);
}

Json view_message(Json view) {
  Json message = Json::object();
  message["type"] = "view";
  message["view"] = std::move(view);
  return message;
}

bool push_view_if_changed(PageChannel& channel, std::optional<Json>& last_view, Json view) {
  // Nothing is recorded while the channel is not ready, so a view built earlier is not taken for
  // one the page already has.
  if (!channel.ready()) return false;
  if (last_view && *last_view == view) return false;
  channel.send(view_message(view));
  // Views are compared as whole JSON, so a change in any member causes a resend.
  last_view = std::move(view);
  return true;
}

Json question_modal(std::string_view id, std::string_view title, std::string_view text,
                    std::string_view ok, std::string_view cancel, bool danger) {
  // A question is a notice with its own id, a cancel label and a danger flag; the id lets the
  // page's answer name the question it answers.
  Json message = notice_modal(title, text, ok);
  message["id"] = id;
  message["cancel"] = cancel;
  message["danger"] = danger;
  return message;
}

Json confirm_modal(const PageTextLookup& page_text, std::string_view quit_tray, bool stop) {
  const std::string cancel = page_text("common.cancel");
  // Stopping reuses its title as the confirm label and is marked dangerous; quitting uses the
  // given tray label for both.
  if (stop) {
    const std::string title = page_text("menu.stop");
    return question_modal("stop", title, page_text("menu.stop.confirm"), title, cancel, true);
  }
  return question_modal("quit", quit_tray, page_text("menu.quit.confirm"), quit_tray, cancel,
                        false);
}

Json notice_modal(std::string_view title, std::string_view text, std::string_view ok) {
  Json message = Json::object();
  message["type"] = "modal";
  message["id"] = "notice";
  message["title"] = title;
  message["text"] = text;
  message["ok"] = ok;
  return message;
}

Json enrol_busy(std::string_view message, bool cancellable) {
  Json result = enrol("busy");
  result["message"] = message;
  if (cancellable) result["cancellable"] = true;
  return result;
}

Json enrol_ask_second_factor(std::string_view message) {
  Json result = enrol("ask2fa");
  result["message"] = message;
  return result;
}

Json enrol_ask_database(const std::vector<DatabaseOffer>& databases) {
  Json list = Json::array();
  for (const DatabaseOffer& offer : databases) {
    Json entry = Json::object();
    entry["id"] = std::to_string(offer.id);  // the page cannot hold every 64-bit number
    entry["label"] = offer.label;
    if (offer.owner) entry["owner"] = *offer.owner;
    list.push_back(std::move(entry));
  }
  Json result = enrol("askDb");
  result["databases"] = std::move(list);
  return result;
}

Json enrol_done(const EnrolOutcome& outcome) {
  Json result = enrol("done");
  result["ok"] = outcome.ok;
  result["message"] = outcome.message;
  if (outcome.detail) result["detail"] = *outcome.detail;
  if (outcome.removed) result["removed"] = true;
  return result;
}

Json fix_message(FixPhase phase, bool ok, std::string_view message) {
  Json result = Json::object();
  result["type"] = "fix";
  result["phase"] = phase == FixPhase::Busy ? "busy" : "done";
  result["ok"] = ok;
  result["message"] = message;
  return result;
}

}  // namespace wendrel::page
