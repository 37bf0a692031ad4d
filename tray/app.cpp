/*
 * App routes each main-loop event to the desktop, the window or the service worker. A new model
 * rebuilds the tray menu, image and tooltip only when its labels differ from the stored ones. Menu
 * ids and page messages become window, desktop or ServiceWork calls. Conversations and sign-ins
 * get a fresh answer channel: App keeps the sender and the worker gets the receiver, so page
 * answers reach the worker through it. ConversationEndedEvent drops the sender and clears
 * removing_, which ends busy(); after do_quit every event is ignored.
 */
#include "tray/app.hpp"

#include "runtime/binding_files.hpp"
#include "tray/page/messages.hpp"
#include "tray/page/texts.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::tray {

namespace {
// Joins the lambdas into one visitor for std::visit, each lambda taking one alternative of the
// variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

AppState start_state(EventProxy proxy, std::filesystem::path state_dir, int language,
                     bool open_at_start) {
  AppState state;
  state.proxy = std::move(proxy);
  state.state_dir = std::move(state_dir);
  state.portal = std::string(default_portal_url());
  state.language = language;
  state.open_at_start = open_at_start;
  return state;
}

// Offline until start() or refresh_tray has stored labels.
TrayState App::tray_state() const {
  return state_.labels ? state_.labels->state : TrayState::Offline;
}

void App::start() {
  // A model that arrived before the tray icon existed is used instead of loading one from the
  // state folder, then cleared.
  StatusModel model =
      state_.pending_model ? std::move(*state_.pending_model) : load_model(state_.state_dir);
  state_.pending_model.reset();
  TrayLabels labels = tray_tooltip(model, state_.language);
  auto ids = desktop_.create_tray_icon(labels.state, labels.tooltip,
                                       tray_menu_model(labels, state_.language));
  // Records whether create_tray_icon gave ids; while false, ModelEvent only stores the model in
  // pending_model.
  state_.tray_icon = ids.has_value();
  state_.portal = labels.portal;
  state_.menu = std::move(ids);
  state_.labels = std::move(labels);
  if (state_.open_at_start) window_.open(tray_state());
}

void App::refresh_tray(const StatusModel& model) {
  TrayLabels labels = tray_tooltip(model, state_.language);
  // Equal labels leave the tray untouched, so repeated identical models do not rebuild the menu;
  // the view is pushed either way.
  if (!state_.labels || !(*state_.labels == labels)) {
    // A rebuilt menu comes with new ids, so state_.menu is replaced and on_menu compares clicks
    // against the current ones.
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
  // Without menu ids, as when no tray icon was created, every menu id is ignored.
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
    // A service that is missing or already stopped needs no confirmation, so the program quits at
    // once; otherwise the page shows the stop modal first.
    const ServiceRun run = desktop_.query_service();
    if (run == ServiceRun::Missing || run == ServiceRun::Stopped) {
      (void)state_.proxy.post(QuitNowEvent{});
    } else {
      (void)state_.proxy.post(ShowModalEvent{window_.confirm_modal(true)});
    }
  }
}

void App::do_quit() {
  // quit_ makes the teardown run only once; on_event also returns early once it is set.
  if (quit_) return;
  quit_ = true;
  window_.release();
  if (state_.tray_icon) desktop_.release_tray_icon();
  state_.tray_icon = false;
  desktop_.end_loop(0);
}

void App::close_requested() {
  // A conversation waiting for an answer is cancelled; it stays busy until its worker ends.
  if (answer_channel_) (void)answer_channel_->send(page::cancel_answer());
  window_.hide();
}

void App::send_enrol_failed(std::string_view key) {
  if (!window_.present()) return;
  window_.send_to_page(
      page::enrol_done({false, std::string(page::page_text(state_.language, key)), {}, false}));
}

void App::begin_conversation(page::RequestResult<SecretString> request) {
  // A refused request starts nothing and leaves busy() false; the page gets the text for the
  // refusal's key.
  if (!request) {
    send_enrol_failed(request.error());
    return;
  }
  auto [sender, receiver] = make_answer_channel();
  // Holding the sender keeps busy() true until ConversationEndedEvent resets it, which also closes
  // the channel so a worker waiting in receive gets none.
  answer_channel_.emplace(std::move(sender));
  service_.start_conversation(std::move(request).value(), std::move(receiver));
}

void App::begin_sign_in(const std::string& provider,
                        page::RequestResult<page::SignInRequestBuilder> make_request) {
  if (!make_request) {
    send_enrol_failed(make_request.error());
    return;
  }
  auto [sender, receiver] = make_answer_channel();
  answer_channel_.emplace(std::move(sender));
  service_.start_sign_in(provider, state_.portal, std::move(make_request).value(),
                         std::move(receiver));
}

void App::send_answer(SecretString line) {
  if (answer_channel_) (void)answer_channel_->send(std::move(line));
}

namespace {

// Only these three tab names are remembered; any other is dropped.
bool known_tab(std::string_view tab) {
  return tab == "status" || tab == "link" || tab == "service";
}

}  // namespace

void App::on_page_message(page::Incoming& message) {
  std::visit(
      Overloaded{
          [&](page::Ready&) {
            if (window_.present()) window_.page_ready();
            window_.push_view();
          },
          [&](page::EnrolCode& m) {
            // While busy, another enrolment request is ignored without a reply to the page.
            if (!busy()) begin_conversation(page::enrol_code_request(m.code, m.force));
          },
          [&](page::EnrolLogin& m) {
            if (busy()) return;
            begin_conversation(page::enrol_login_request(m.email, m.password, m.name, m.mode,
                                                         m.networks, m.force));
          },
          [&](page::EnrolProvider& m) {
            // Providers that is_sign_in_provider rejects are dropped before any request is built.
            if (busy() || !page::is_sign_in_provider(m.provider)) return;
            begin_sign_in(m.provider,
                          page::provider_enrol_request(m.name, m.mode, m.networks, m.force));
          },
          [&](page::Tab& m) {
            if (known_tab(m.tab)) page::remember_tab(m.tab);
          },
          [&](page::AnswerSecondFactor& m) { send_answer(page::second_factor_answer(m.code)); },
          [&](page::AnswerDatabase& m) { send_answer(page::database_answer(m.id)); },
          [&](page::CancelEnrol&) { send_answer(page::cancel_answer()); },
          [&](page::Fix& m) { service_.start_fix(m.action); },
          [&](page::SetAutostart& m) {
            (void)switch_autostart(autostart_, m.on);  // the next view shows the true state
            // The view is pushed whether or not the switch succeeded; a failure is not reported
            // here.
            window_.push_view();
          },
          [&](page::SetLogging& m) { service_.start_set_logging(m.on); },
          [&](page::OpenPortal&) { desktop_.open_uri(state_.portal); },
          [&](page::OpenLogs&) { desktop_.open_folder(page::log_folder(state_.state_dir)); },
          [&](page::ModalAnswer& m) {
            // A declined modal does nothing; of the accepted ones only the ids "quit" and "stop"
            // act.
            if (!m.ok) return;
            if (m.id == "quit") {
              do_quit();
            } else if (m.id == "stop") {
              service_.start_stop_service();
            }
          },
          [&](page::Painted&) {
            if (window_.present()) window_.show_on_first_paint("the page painted its first state");
          },
          [&](page::RemoveLink& m) {
            if (!busy()) begin_conversation(page::remove_link_request(m.agent));
          },
          [&](page::RemoveAdmin& m) {
            if (busy() || !is_agent_id(m.agent)) return;
            // Set before the worker starts, so removal or enrolment messages arriving meanwhile
            // are ignored.
            removing_ = true;
            service_.start_remove_admin(m.agent);
          },
          [&](page::RemoveLogin& m) {
            if (busy()) return;
            begin_conversation(page::remove_login_request(m.agent, m.email, m.password));
          },
          [&](page::RemoveProvider& m) {
            if (busy() || !is_agent_id(m.agent) || !page::is_sign_in_provider(m.provider)) return;
            begin_sign_in(m.provider, page::remove_request(m.agent));
          },
      },
      message);
}

void App::on_event(UserEvent event) {
  // Once do_quit has run, every event is dropped, including ones already queued.
  if (quit_) return;
  std::visit(Overloaded{
                 [&](ModelEvent& e) {
                   // Without a tray icon only the newest model is kept, for start() to use instead
                   // of loading one.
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
                   if (auto message = page::decode_page_text(e.text.expose()))
                     on_page_message(*message);
                 },
                 [&](PageMessageEvent& e) {
                   // Messages for the page are dropped when no window exists.
                   if (window_.present()) window_.send_to_page(e.value);
                 },
                 [&](RefreshEvent&) { window_.push_view(); },
                 [&](ShowWindowEvent&) { window_.open(tray_state()); },
                 [&](ConversationEndedEvent&) {
                   // Resetting the sender closes the channel; with removing_ also cleared, busy()
                   // turns false and long actions are accepted again.
                   answer_channel_.reset();
                   removing_ = false;
                   window_.push_view();
                 },
                 [&](QuitNowEvent&) { do_quit(); },
                 [&](ShowModalEvent& e) {
                   // open may leave no window, so presence is checked again before the modal is
                   // sent.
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
