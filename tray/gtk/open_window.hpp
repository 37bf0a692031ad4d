// Opening the window, its first showing, and the view pushed to its page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tray/gtk/page_window.hpp"

namespace wendrel::tray {

// The event loop's slot for the one window: empty while no window exists.
using WindowSlot = std::unique_ptr<PageWindow>;

struct WindowContext {
  // Posts a text the page sent to the event loop (from the web view's handler).
  std::function<void(SecretString)> post_page_text;
  // Posts the first-paint fallback to the event loop; may be called from another thread, also
  // after the loop has ended (the post then fails quietly).
  std::function<void()> post_paint_fallback;
  // The window was closed by the person (the event loop cancels a conversation and hides it).
  std::function<void()> close_requested;
  // Shows the failure to start the web view; blocks until dismissed.
  std::function<void(const std::string&)> show_failure = show_missing_runtime_dialog;
  // The window's icon for the current tray state; none leaves the system's.
  GdkPixbuf* icon = nullptr;
  std::filesystem::path state_dir;
  int language = 0;
  // How long the page has to report its first paint before the window is shown anyway.
  std::chrono::milliseconds paint_fallback{1500};
  // Where the web view's helper programs are.
  std::filesystem::path web_process_dir = default_web_process_dir();
};

// The web view's own data: the user's folder of the window program, then "WebView2"; empty
// without a user folder (the web view then keeps nothing).
std::filesystem::path webview_data_dir();

// Builds the window with its web view and page once, hidden until the page has painted; or
// shows the existing one again. A failure is shown to the person and leaves the slot empty.
void open_window(WindowSlot& slot, const WindowContext& context);

// The page said "ready": queued messages go out in order, and from now on every message at once.
void page_ready(PageWindow& window);

// Shows the window the first time, on the page's "painted" or on the fallback; later calls do
// nothing.
void show_on_first_paint(PageWindow& window, std::string_view reason);

// Sends the page a fresh view when it differs from the last one it got.
void push_view(WindowSlot& slot, const std::filesystem::path& state_dir, int language);

}  // namespace wendrel::tray
