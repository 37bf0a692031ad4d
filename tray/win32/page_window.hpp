// The window program's one window on Windows: a top-level window hosting a WebView2 web view
// that shows the built-in page (see webview_host.hpp for how the page is locked in).
//
// The web view comes up asynchronously: the window is created hidden, the WebView2 Runtime's
// environment and then the controller are made through WebView2Loader.dll, and the page is
// loaded once both exist. A runtime that cannot be found fails at once; one that fails later
// reports through `PageWindowHandlers::failed`.
#pragma once

#include <windows.h>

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
#include "tray/win32/webview_host.hpp"

namespace wendrel::tray::win32 {

struct PageWindowSettings {
  std::shared_ptr<const std::string> page;
  page::Theme theme = page::Theme::System;
  std::filesystem::path data_dir;
  bool developer_tools = false;
  HICON icon = nullptr;  // the window keeps its own copy
};

struct PageWindowHandlers {
  std::function<void(SecretString)> page_text;
  // The person closed the window; it is hidden, not destroyed.
  std::function<void()> close_requested;
  // The web view could not be made after all: the text says why.
  std::function<void(std::string)> failed;
  // Runs work later on the event loop's thread (deferred answers of the page's requests).
  Defer defer;
};

// The page's ground colours, shown before it paints: dark or light.
COREWEBVIEW2_COLOR ground_colour(bool dark);

// Whether the person's apps are set to the dark theme.
bool system_prefers_dark();

class PageWindow {
 public:
  static Result<std::unique_ptr<PageWindow>> create(const PageWindowSettings& settings,
                                                    PageWindowHandlers handlers);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  bool run_script(const std::string& script);
  // Makes the window visible, brings it to the front and focuses it.
  void show();
  // Out of the minimised state, visible, in front, focused.
  void show_again();
  void hide();
  void set_icon(HICON icon);
  HWND native() const { return window_; }

  std::shared_ptr<const std::string> page;
  std::chrono::steady_clock::time_point created;
  page::PageChannel channel;
  std::optional<Json> last_view;
  bool shown = false;

  struct Web;

 private:
  PageWindow();
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void fit_web_view();

  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  SIZE min_size_{};  // logical pixels
  PageWindowHandlers handlers_;
  std::shared_ptr<Web> web_;
};

// The error message box: caption "Wendrel", error icon, topmost, in front, OK, no owner. Blocks
// until dismissed.
void show_missing_runtime_box(const std::string& text);

}  // namespace wendrel::tray::win32
