#include "tray/app.hpp"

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
                   if (e.text.size() > kPageTextLimit) return;
                   window_.page_text(e.text);
                 },
                 [&](PageMessageEvent& e) {
                   if (window_.present()) window_.send_to_page(e.value);
                 },
                 [&](RefreshEvent&) { window_.push_view(); },
                 [&](ShowWindowEvent&) { window_.open(tray_state()); },
                 [&](ConversationEndedEvent&) { window_.push_view(); },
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
