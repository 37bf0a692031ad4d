// The window program's event loop body: one function that owns the program's state and decides,
// for every event, which part of the program does the work. It runs on the main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tray/answer_channel.hpp"
#include "tray/autostart.hpp"
#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/page/requests.hpp"
#include "tray/tray_labels.hpp"

namespace wendrel::tray {

struct AppState {
  std::optional<StatusModel> pending_model;
  EventProxy proxy;
  std::filesystem::path state_dir;
  std::string portal;
  std::optional<TrayLabels> labels;
  bool tray_icon = false;
  std::optional<TrayMenuIds> menu;
  bool open_at_start = false;
  int language = 0;
};

// The state `main` hands the event loop: the proxy, the state folder, the built-in portal, the
// language and whether the window opens at start; everything else empty.
AppState start_state(EventProxy proxy, std::filesystem::path state_dir, int language,
                     bool open_at_start);

class App {
 public:
  App(AppState state, Desktop& desktop, WindowHost& window, ServiceWork& service,
      AutostartStore& autostart)
      : state_(std::move(state)),
        desktop_(desktop),
        window_(window),
        service_(service),
        autostart_(autostart) {}

  // The loop's start-up: the tray icon and its menu, and the window when asked for at start.
  void start();
  void on_event(UserEvent event);
  // The person closed the window: a conversation waiting for an answer is cancelled, then the
  // window hides.
  void close_requested();

  // A conversation, a sign-in or an elevated removal runs; page messages that would start
  // another long action are ignored until its worker ends.
  bool busy() const { return answer_channel_.has_value() || removing_; }

  const AppState& state() const { return state_; }
  bool quit() const { return quit_; }

 private:
  TrayState tray_state() const;
  void refresh_tray(const StatusModel& model);
  void on_menu(const std::string& id);
  void do_quit();
  void on_page_message(page::Incoming& message);
  // Starts a conversation with the request line, or tells the page why the request was refused.
  void begin_conversation(page::RequestResult<SecretString> request);
  // Starts a browser sign-in, or tells the page why the request was refused.
  void begin_sign_in(const std::string& provider,
                     page::RequestResult<page::SignInRequestBuilder> make_request);
  // A failed, finished enrolment with the page text of `key`, when a window exists.
  void send_enrol_failed(std::string_view key);
  // Sends an answer line to the running conversation; dropped when none runs.
  void send_answer(SecretString line);

  AppState state_;
  Desktop& desktop_;
  WindowHost& window_;
  ServiceWork& service_;
  AutostartStore& autostart_;
  bool quit_ = false;
  // The sending side of the running conversation's answer channel; empty when not busy.
  std::optional<AnswerSender> answer_channel_;
  // An elevated removal runs; it has no answer channel, its worker's end clears this.
  bool removing_ = false;
};

}  // namespace wendrel::tray
