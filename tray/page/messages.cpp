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

}  // namespace wendrel::page
