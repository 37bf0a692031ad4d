/*
 * Serves builds without a window: open only prints a note to standard error, and confirm_modal
 * still returns the stop or quit modal message.
 */
#include "tray/pending_window.hpp"

#include <iostream>

namespace wendrel::tray {

void PendingWindow::open(TrayState) {
  std::cerr << "wendrel: the window is not part of this build; nothing to show" << std::endl;
}

Json PendingWindow::confirm_modal(bool stop) {
  return Json{{"type", "modal"}, {"id", stop ? "stop" : "quit"}};
}

}  // namespace wendrel::tray
