// The window host of a program built without its window: every request to show the window is
// noted on standard error and nothing is shown.
#pragma once

#include "tray/desktop.hpp"

namespace wendrel::tray {

class PendingWindow final : public WindowHost {
 public:
  void open(TrayState state) override;
  bool present() const override { return false; }
  void push_view() override {}
  void send_to_page(const Json&) override {}
  void bring_to_front() override {}
  void show_on_first_paint(std::string_view) override {}
  void set_state_icon(TrayState) override {}
  void page_text(const std::string&) override {}
  Json confirm_modal(bool stop) override;
  void release() override {}
};

}  // namespace wendrel::tray
