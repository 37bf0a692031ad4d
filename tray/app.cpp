#include "tray/app.hpp"

#include <fstream>
#include <system_error>

#include "runtime/binding_files.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::tray {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

TrayState App::tray_state() const {
  return state_.labels ? state_.labels->state : TrayState::Offline;
}

void App::start() {
  StatusModel model =
      state_.pending_model ? std::move(*state_.pending_model) : load_model(state_.state_dir);
  state_.pending_model.reset();
  TrayLabels labels = tray_tooltip(model, state_.language);
  auto ids = desktop_.create_tray_icon(labels.state, labels.tooltip,
                                       tray_menu_model(labels, state_.language));
  state_.tray_icon = ids.has_value();
  state_.portal = labels.portal;
  state_.menu = std::move(ids);
  state_.labels = std::move(labels);
  if (state_.open_at_start) window_.open(tray_state());
}

void App::refresh_tray(const StatusModel& model) {
  TrayLabels labels = tray_tooltip(model, state_.language);
  if (!state_.labels || !(*state_.labels == labels)) {
    TrayMenuIds ids = desktop_.set_tray_menu(tray_menu_model(labels, state_.language));
    desktop_.set_tray_image(labels.state);
    desktop_.set_tray_tooltip(labels.tooltip);
    if (window_.present()) window_.set_state_icon(labels.state);
    state_.portal = labels.portal;
    state_.menu = std::move(ids);
    state_.labels = std::move(labels);
  }
  window_.push_view();
}

void App::on_menu(const std::string& id) {
  if (!state_.menu) return;
  const TrayMenuIds& ids = *state_.menu;
  if (id == ids.open_id) {
    window_.open(tray_state());
  } else if (id == ids.portal_id) {
    desktop_.open_uri(state_.portal);
  } else if (id == ids.logs_id) {
    desktop_.open_folder(page::log_folder(state_.state_dir));
  } else if (id == ids.quit_id) {
    (void)state_.proxy.post(ShowModalEvent{window_.confirm_modal(false)});
  } else if (id == ids.stop_id) {
    const ServiceRun run = desktop_.query_service();
    if (run == ServiceRun::Missing || run == ServiceRun::Stopped) {
      (void)state_.proxy.post(QuitNowEvent{});
    } else {
      (void)state_.proxy.post(ShowModalEvent{window_.confirm_modal(true)});
    }
  }
}

void App::do_quit() {
  if (quit_) return;
  quit_ = true;
  window_.release();
  if (state_.tray_icon) desktop_.release_tray_icon();
  state_.tray_icon = false;
  desktop_.end_loop(0);
}

void App::close_requested() {
  // A conversation waiting for an answer would get the cancel line here; the link pipe's
  // conversations hold no answer channel yet, so there is nothing to cancel.
  window_.hide();
}

bool App::begin_conversation() {
  if (busy_) return false;
  busy_ = true;
  return true;
}

namespace {

bool known_provider(std::string_view provider) {
  return provider == "google" || provider == "microsoft" || provider == "github" ||
         provider == "apple";
}

bool known_tab(std::string_view tab) {
  return tab == "status" || tab == "link" || tab == "service";
}

// Remembers the page's tab for the next opening; failures are ignored.
void remember_tab(const std::string& tab) {
  const std::filesystem::path path = page::window_tab_path();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << tab;
}

}  // namespace

void App::on_page_message(page::Incoming& message) {
  std::visit(Overloaded{
                 [&](page::Ready&) {
                   if (window_.present()) window_.page_ready();
                   window_.push_view();
                 },
                 [&](page::EnrolCode&) {
                   if (begin_conversation()) service_.start_conversation();
                 },
                 [&](page::EnrolLogin&) {
                   if (begin_conversation()) service_.start_conversation();
                 },
                 [&](page::EnrolProvider& m) {
                   if (!busy_ && known_provider(m.provider) && begin_conversation())
                     service_.start_sign_in(m.provider);
                 },
                 [&](page::Tab& m) {
                   if (known_tab(m.tab)) remember_tab(m.tab);
                 },
                 // The answers go to a conversation waiting for them; the link pipe's conversations
                 // hold no answer channel yet, so they are dropped.
                 [&](page::AnswerSecondFactor&) {},
                 [&](page::AnswerDatabase&) {},
                 [&](page::CancelEnrol&) {},
                 [&](page::Fix& m) { service_.start_fix(m.action); },
                 [&](page::SetAutostart& m) {
                   (void)switch_autostart(autostart_, m.on);  // the next view shows the true state
                   window_.push_view();
                 },
                 [&](page::SetLogging& m) { service_.start_set_logging(m.on); },
                 [&](page::OpenPortal&) { desktop_.open_uri(state_.portal); },
                 [&](page::OpenLogs&) { desktop_.open_folder(page::log_folder(state_.state_dir)); },
                 [&](page::ModalAnswer& m) {
                   if (!m.ok) return;
                   if (m.id == "quit") {
                     do_quit();
                   } else if (m.id == "stop") {
                     service_.start_stop_service();
                   }
                 },
                 [&](page::Painted&) {
                   if (window_.present())
                     window_.show_on_first_paint("the page painted its first state");
                 },
                 [&](page::RemoveLink&) {
                   if (begin_conversation()) service_.start_conversation();
                 },
                 [&](page::RemoveAdmin& m) {
                   if (!busy_ && is_agent_id(m.agent)) service_.start_remove_admin(m.agent);
                 },
                 [&](page::RemoveLogin&) {
                   if (begin_conversation()) service_.start_conversation();
                 },
                 [&](page::RemoveProvider& m) {
                   if (!busy_ && is_agent_id(m.agent) && known_provider(m.provider) &&
                       begin_conversation())
                     service_.start_sign_in(m.provider);
                 },
             },
             message);
}

void App::on_event(UserEvent event) {
  if (quit_) return;
  std::visit(Overloaded{
                 [&](ModelEvent& e) {
                   if (!state_.tray_icon) {
                     state_.pending_model = std::move(e.model);
                     return;
                   }
                   refresh_tray(e.model);
                 },
                 [&](MenuEvent& e) { on_menu(e.id); },
                 [&](TrayIconEvent& e) {
                   if (e.kind == TrayIconEvent::Kind::DoubleClick) window_.open(tray_state());
                 },
                 [&](PageTextEvent& e) {
                   // Too long, or not one of the page's messages: dropped without a word.
                   if (auto message = page::decode_page_text(e.text)) on_page_message(*message);
                 },
                 [&](PageMessageEvent& e) {
                   if (window_.present()) window_.send_to_page(e.value);
                 },
                 [&](RefreshEvent&) { window_.push_view(); },
                 [&](ShowWindowEvent&) { window_.open(tray_state()); },
                 [&](ConversationEndedEvent&) {
                   busy_ = false;
                   window_.push_view();
                 },
                 [&](QuitNowEvent&) { do_quit(); },
                 [&](ShowModalEvent& e) {
                   window_.open(tray_state());
                   if (!window_.present()) return;
                   window_.send_to_page(e.value);
                   window_.bring_to_front();
                 },
                 [&](PaintFallbackEvent&) {
                   if (window_.present()) {
                     window_.show_on_first_paint(
                         "fallback after 1.5 s: the page did not report its first paint");
                   }
                 },
             },
             event);
}

}  // namespace wendrel::tray
