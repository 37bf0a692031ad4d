// The desktop on Windows: one notification-area icon (Shell_NotifyIcon, version 4) whose image
// is the state icon, whose tooltip names the state and whose menu opens on a right click; a
// double click opens the window. The icon lives on a hidden top-level window of the program,
// which also wakes the event loop and hears "TaskbarCreated", after which the icon is added
// again (Explorer was restarted and forgot it).
//
// Toasts: the WinRT toast interfaces are not reachable from this toolchain (its headers have no
// Windows.UI.Notifications), so a toast is the icon's balloon notification (NIF_INFO), which
// Windows 10 and 11 show as a toast of the process's application user model id.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/poller.hpp"
#include "tray/win32/native_icon.hpp"

namespace wendrel::tray::win32 {

// The message the icon sends its window, and the one that wakes the event loop.
inline constexpr UINT kIconMessage = WM_APP + 1;
inline constexpr UINT kWakeMessage = WM_APP + 2;
// Carries work for the event loop's thread (a heap-allocated function in the low parameter).
inline constexpr UINT kRunMessage = WM_APP + 3;
inline constexpr UINT kIconId = 1;

// A menu text as Win32 shows it unchanged: "&" would mark an accelerator, "&&" is one "&".
std::wstring menu_text(const std::string& text);

// The tooltip cut to what the icon holds (127 UTF-16 units), never inside a surrogate pair.
std::wstring tooltip_text(const std::string& text);

class NotifyAreaDesktop final : public Desktop {
 public:
  // Creates the hidden window on this thread; icon and menu events are posted through `proxy`,
  // `wake` runs on this thread when the event loop has events to take.
  NotifyAreaDesktop(EventProxy proxy, std::function<void()> wake);
  ~NotifyAreaDesktop() override;
  NotifyAreaDesktop(const NotifyAreaDesktop&) = delete;
  NotifyAreaDesktop& operator=(const NotifyAreaDesktop&) = delete;

  std::optional<TrayMenuIds> create_tray_icon(TrayState state, const std::string& tooltip,
                                              const std::vector<MenuEntry>& menu) override;
  TrayMenuIds set_tray_menu(const std::vector<MenuEntry>& menu) override;
  void set_tray_image(TrayState state) override;
  void set_tray_tooltip(const std::string& tooltip) override;
  void release_tray_icon() override;
  void open_uri(const std::string& uri) override;
  void open_folder(const std::filesystem::path& folder) override;
  ServiceRun query_service() override;
  void end_loop(int code) override;

  // Runs `work` later on the window's thread; any thread. Dropped when the window is gone.
  void defer(std::function<void()> work);

  // Shows a balloon on the icon; any thread. False when there is no icon or it was refused.
  bool show_balloon(const std::string& title, const std::string& body);

  HWND window() const { return window_; }
  HMENU menu() const { return menu_; }
  bool icon_added() const { return added_; }
  int exit_code() const { return exit_code_; }
  // How often the icon was added again after Explorer restarted.
  int readded() const { return readded_; }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  bool add_icon();
  void show_menu();
  HMENU build_menu(const std::vector<MenuEntry>& entries, TrayMenuIds& ids);
  void release_menu();

  EventProxy proxy_;
  std::function<void()> wake_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  HMENU menu_ = nullptr;
  IconHandle image_;
  std::wstring tooltip_;
  bool wanted_ = false;  // the program has an icon, shown or waiting for the taskbar
  bool added_ = false;
  bool version4_ = false;
  int readded_ = 0;
  UINT next_command_ = 1;
  int exit_code_ = 0;
  std::mutex balloon_mutex_;
};

// Toasts as the icon's balloons; dropped while there is no icon.
class BalloonToaster final : public Toaster {
 public:
  explicit BalloonToaster(NotifyAreaDesktop& desktop) : desktop_(desktop) {}
  bool show(const std::string& title, const std::string& body) override {
    return desktop_.show_balloon(title, body);
  }

 private:
  NotifyAreaDesktop& desktop_;
};

}  // namespace wendrel::tray::win32
