// The window program's event loop body: one function that owns the program's state and decides,
// for every event, which part of the program does the work. It runs on the main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/tray_labels.hpp"

namespace wendrel::tray {

inline constexpr std::size_t kPageTextLimit = 16384;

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
  App(AppState state, Desktop& desktop, WindowHost& window)
      : state_(std::move(state)), desktop_(desktop), window_(window) {}

  // The loop's start-up: the tray icon and its menu, and the window when asked for at start.
  void start();
  void on_event(UserEvent event);

  const AppState& state() const { return state_; }
  bool quit() const { return quit_; }

 private:
  TrayState tray_state() const;
  void refresh_tray(const StatusModel& model);
  void on_menu(const std::string& id);
  void do_quit();

  AppState state_;
  Desktop& desktop_;
  WindowHost& window_;
  bool quit_ = false;
};

}  // namespace wendrel::tray
