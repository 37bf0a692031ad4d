// The event loop's window on Windows: the one page window, created on the first opening and
// kept until the program quits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/win32/page_window.hpp"

namespace wendrel::tray::win32 {

struct WindowHostSettings {
  EventProxy proxy;
  std::filesystem::path state_dir;
  int language = 0;
  // What the event loop does when the person closes the window.
  std::function<void()> close_requested;
  // Runs work later on the event loop's thread.
  Defer defer;
  // Shows the failure to start the web view; blocks until dismissed.
  std::function<void(const std::string&)> show_failure = show_missing_runtime_box;
  std::chrono::milliseconds paint_fallback{1500};
};

class Win32WindowHost final : public WindowHost {
 public:
  explicit Win32WindowHost(WindowHostSettings settings);
  ~Win32WindowHost() override;

  void open(TrayState state) override;
  bool present() const override { return slot_ != nullptr; }
  void push_view() override;
  void send_to_page(const Json& message) override;
  void bring_to_front() override;
  void show_on_first_paint(std::string_view reason) override;
  void set_state_icon(TrayState state) override;
  void page_ready() override;
  void hide() override;
  Json confirm_modal(bool stop) override;
  void release() override;

  PageWindow* window() const { return slot_.get(); }

 private:
  // The web view failed after the window was made: the window goes and the person is told.
  void creation_failed(const std::string& description);

  WindowHostSettings settings_;
  std::unique_ptr<PageWindow> slot_;
  // Tells late callbacks of a released host apart.
  std::shared_ptr<Win32WindowHost*> self_;
};

}  // namespace wendrel::tray::win32
