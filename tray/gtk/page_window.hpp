// The window program's one window: a GTK window hosting a WebKitGTK web view that shows the
// built-in page from the custom scheme "wendrel".
//
// The web view is locked to the page: only "wendrel://localhost/" is loaded (every other
// navigation and every new window is refused), the page's only way out is `window.ipc`, a frozen
// object defined before any page script runs whose `postMessage` hands a text to the program, and
// the program's only way in is running script in the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/json.hpp"
#include "support/result.hpp"
#include "support/secret.hpp"
#include "tray/page/boot.hpp"
#include "tray/page/messages.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;

namespace wendrel::tray {

struct PageWindowSettings {
  // The boot-filled page, shared with the responder for the web view's life.
  std::shared_ptr<const std::string> page;
  page::Theme theme = page::Theme::System;
  // The web view's own data (storage, caches) lives here; empty: it keeps none.
  std::filesystem::path data_dir;
  bool developer_tools = false;
  // The window's icon; none leaves the system's.
  GdkPixbuf* icon = nullptr;
  // Where the web view's helper programs are; creation fails when they are not there.
  std::filesystem::path web_process_dir;
};

struct PageWindowHandlers {
  // A text the page posted with `window.ipc.postMessage`, unchanged.
  std::function<void(SecretString)> page_text;
  // The person closed the window; it is hidden, not destroyed. Empty: the window just hides.
  std::function<void()> close_requested;
};

// The folder that holds the web view's helper programs on this system.
std::filesystem::path default_web_process_dir();

class PageWindow {
 public:
  // Creates the window hidden and the web view in it, and starts loading the page. Fails when
  // the web view cannot be started.
  static Result<std::unique_ptr<PageWindow>> create(const PageWindowSettings& settings,
                                                    PageWindowHandlers handlers);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  // Runs a line of script in the page; false when it could not be started.
  bool run_script(const std::string& script);

  // Maps the window without letting it be seen: a web view that is never mapped never paints,
  // so the window is on screen, fully transparent, until it is shown.
  void map_invisibly();
  // Makes the window visible, brings it to the front and focuses it.
  void show();
  // Shows the window again after it was hidden or minimised.
  void show_again();
  void hide();
  void set_icon(GdkPixbuf* icon);

  GtkWidget* native() const { return window_; }
  GtkWidget* web_view() const { return web_view_; }

  // The record the event loop keeps with the window.
  std::shared_ptr<const std::string> page;
  std::chrono::steady_clock::time_point created;
  page::PageChannel channel;  // messages held until the page is ready, then run as script
  std::optional<Json> last_view;
  bool shown = false;

  struct Callbacks;

 private:
  PageWindow();
  GtkWidget* window_ = nullptr;
  GtkWidget* web_view_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
};

// Told of each page window right after it is made (`made` true) and right before it goes
// (false), on the thread of the window. The program built for the end-to-end tests reaches its
// page through this; the shipped program watches nothing.
using PageWindowWatch = std::function<void(PageWindow& window, bool made)>;
void watch_page_windows(PageWindowWatch watch);

// The message the person gets when the web view cannot be started: a modal error dialog
// titled "Wendrel", above other windows, with an OK button; returns once it is dismissed.
void show_missing_runtime_dialog(const std::string& text);

}  // namespace wendrel::tray
