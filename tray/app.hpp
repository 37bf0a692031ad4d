// The window program's event loop body: one function that owns the program's state and decides,
// for every event, which part of the program does the work. It runs on the main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tray/autostart.hpp"
#include "tray/desktop.hpp"
#include "tray/events.hpp"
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

  // A conversation or sign-in runs; page messages that would start another are ignored.
  bool busy() const { return busy_; }

  const AppState& state() const { return state_; }
  bool quit() const { return quit_; }

 private:
  TrayState tray_state() const;
  void refresh_tray(const StatusModel& model);
  void on_menu(const std::string& id);
  void do_quit();
  void on_page_message(page::Incoming& message);
  // Starts a conversation or sign-in unless one runs; false when busy.
  bool begin_conversation();

  AppState state_;
  Desktop& desktop_;
  WindowHost& window_;
  ServiceWork& service_;
  AutostartStore& autostart_;
  bool quit_ = false;
  bool busy_ = false;
};

}  // namespace wendrel::tray
