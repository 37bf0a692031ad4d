// Stand-in until the program-to-page messages land.
#include "tray/page/messages.hpp"

namespace wendrel::page {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string page_script(const Json& message) {
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  replace_all(text, "\xe2\x80\xa8", "\\u2028");
  replace_all(text, "\xe2\x80\xa9", "\\u2029");
  return "window.Zelm&&window.Zelm.receive(" + text + ");";
}

PageChannel::PageChannel(RunScript run) : run_(std::move(run)) {}

void PageChannel::send(const Json& message) {
  if (ready_) {
    (void)run_(page_script(message));
  } else {
    pending_.push_back(message);
  }
}

void PageChannel::mark_ready() {
  if (ready_) return;
  ready_ = true;
  auto queued = std::move(pending_);
  pending_.clear();
  for (const auto& message : queued)
    send(message);
}

Json view_message(Json view) {
  return Json{{"type", "view"}, {"view", std::move(view)}};
}

bool push_view_if_changed(PageChannel& channel, std::optional<Json>& last_view, Json view) {
  if (!channel.ready()) return false;
  if (last_view && *last_view == view) return false;
  channel.send(view_message(view));
  last_view = std::move(view);
  return true;
}

Json notice_modal(std::string_view title, std::string_view text, std::string_view ok) {
  return Json{{"type", "modal"}, {"id", "notice"}, {"title", title}, {"text", text}, {"ok", ok}};
}

Json confirm_modal(const PageTextLookup& page_text, std::string_view quit_tray, bool stop) {
  const std::string cancel = page_text("common.cancel");
  const std::string title = stop ? page_text("menu.stop") : std::string(quit_tray);
  Json message =
      notice_modal(title, page_text(stop ? "menu.stop.confirm" : "menu.quit.confirm"), title);
  message["id"] = stop ? "stop" : "quit";
  message["cancel"] = cancel;
  message["danger"] = stop;
  return message;
}

Json enrol_done(const EnrolOutcome& outcome) {
  Json result{
      {"type", "enrol"}, {"phase", "done"}, {"ok", outcome.ok}, {"message", outcome.message}};
  if (outcome.detail) result["detail"] = *outcome.detail;
  if (outcome.removed) result["removed"] = true;
  return result;
}

Json fix_message(FixPhase phase, bool ok, std::string_view message) {
  return Json{{"type", "fix"},
              {"phase", phase == FixPhase::Busy ? "busy" : "done"},
              {"ok", ok},
              {"message", message}};
}

}  // namespace wendrel::page
