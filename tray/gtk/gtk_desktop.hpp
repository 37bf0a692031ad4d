// The desktop on Linux: the tray icon as a StatusNotifierItem through AppIndicator, with a GTK
// menu; the state icons as PNG files in the user's runtime folder; toasts through libnotify.
//
// AppIndicator has no tooltip and no double click: the tooltip becomes the item's title (which
// panels show on hovering), and the panel's secondary activation (a middle click) stands for the
// double click, opening the window. The menu opens on the panel's own click.
#pragma once

#include <filesystem>
#include <memory>

#include "tray/desktop.hpp"
#include "tray/events.hpp"
#include "tray/poller.hpp"

namespace wendrel::tray {

class GtkDesktop final : public Desktop {
 public:
  // `icon_dir` receives the state icons; `proxy` takes the menu and icon events.
  GtkDesktop(std::filesystem::path icon_dir, EventProxy proxy);
  ~GtkDesktop() override;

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

  int exit_code() const { return exit_code_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int exit_code_ = 0;
};

// Toasts through libnotify under the application's name "Wendrel", with the application id as
// the desktop-entry hint.
class NotifyToaster final : public Toaster {
 public:
  NotifyToaster();
  ~NotifyToaster() override;
  bool show(const std::string& title, const std::string& body) override;
};

}  // namespace wendrel::tray
