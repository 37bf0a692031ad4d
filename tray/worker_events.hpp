// What a worker thread of the window program posts to the event loop. The event loop's proxy
// implements it; each worker holds its own clone. A post fails (false) only once the event loop
// has ended, and the worker then ends its work.
#pragma once

#include "support/json.hpp"

namespace wendrel::tray {

class WorkerEvents {
 public:
  virtual ~WorkerEvents() = default;
  // A page message for the page (delivered when a window exists, else dropped).
  virtual bool page_message(Json message) = 0;
  // Rebuild and push the view.
  virtual bool refresh() = 0;
  // The running conversation, browser sign-in or elevated removal has ended: the program is no
  // longer busy (the view is pushed).
  virtual bool conversation_ended() = 0;
  // End the program with exit code 0.
  virtual bool quit_now() = 0;
  // Show the window with this "modal" page message.
  virtual bool show_modal(Json modal) = 0;
};

}  // namespace wendrel::tray
