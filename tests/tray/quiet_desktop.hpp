// A desktop, window and autostart store for tests of the event loop that only look at what the
// page is sent: the window always exists, everything else does nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "tray/autostart.hpp"
#include "tray/desktop.hpp"

namespace wendrel::tray::testing {

// The desktop, the window and the autostart store, recording only what the page is sent.
struct QuietDesktop : Desktop, WindowHost, AutostartStore {
  std::vector<Json> page;

  std::optional<TrayMenuIds> create_tray_icon(TrayState, const std::string&,
                                              const std::vector<MenuEntry>&) override {
    return TrayMenuIds{"open", "portal", "logs", "quit", "stop"};
  }
  TrayMenuIds set_tray_menu(const std::vector<MenuEntry>&) override {
    return {"open", "portal", "logs", "quit", "stop"};
  }
  void set_tray_image(TrayState) override {}
  void set_tray_tooltip(const std::string&) override {}
  void release_tray_icon() override {}
  void open_uri(const std::string&) override {}
  void open_folder(const std::filesystem::path&) override {}
  ServiceRun query_service() override { return ServiceRun::Active; }
  void end_loop(int) override {}

  void open(TrayState) override {}
  bool present() const override { return true; }
  void push_view() override {}
  void send_to_page(const Json& message) override { page.push_back(message); }
  void bring_to_front() override {}
  void show_on_first_paint(std::string_view) override {}
  void set_state_icon(TrayState) override {}
  void page_ready() override {}
  void hide() override {}
  Json confirm_modal(bool) override { return Json::object(); }
  void release() override {}

  AutostartState state() override { return {}; }
  std::optional<std::filesystem::path> user_program() override { return std::nullopt; }
  AutostartResult enable() override { return {}; }
  AutostartResult remove() override { return {}; }
  AutostartResult mark_disabled(bool) override { return {}; }
};

}  // namespace wendrel::tray::testing
