// The event loop's window: the one page window, created on the first opening and kept until the
// program quits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/gtk/open_window.hpp"

namespace wendrel::tray {

class PageWindowHost final : public WindowHost {
 public:
  // The page's texts and the first-paint fallback are posted through `proxy`; `close_requested`
  // is what the event loop does when the person closes the window.
  PageWindowHost(EventProxy proxy, std::filesystem::path state_dir, int language,
                 std::function<void()> close_requested);
  ~PageWindowHost() override;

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

  // How long a new window's page has to report its first paint before the window shows anyway.
  void set_paint_fallback(std::chrono::milliseconds wait) { paint_fallback_ = wait; }

  // The window itself, for tests; empty before the first opening and after release.
  PageWindow* window() const { return slot_.get(); }

 private:
  EventProxy proxy_;
  std::filesystem::path state_dir_;
  int language_;
  std::function<void()> close_requested_;
  std::chrono::milliseconds paint_fallback_{1500};
  WindowSlot slot_;
};

}  // namespace wendrel::tray
