/*
 * Implements the desktop with an AppIndicator tray item and a GTK menu. The item's image is a PNG
 * that write_icon writes into icon_dir and the indicator loads by name. Each set_tray_menu builds
 * a whole new menu. Each acting item carries an ItemData holding the proxy and a generated id, so
 * choosing it posts a MenuEvent with that id, and the same ids go back to the caller in
 * TrayMenuIds. create_tray_icon has to succeed first: while no indicator exists, the other tray
 * methods return at once. NotifyToaster brackets libnotify between its constructor and destructor.
 */
#include "tray/gtk/gtk_desktop.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <cstdlib>
#include <iostream>

#include "runtime/atomic_write.hpp"
#include "tray/png_codec.hpp"
#include "tray/service_run.hpp"
#include "tray/state_icon.hpp"

namespace wendrel::tray {

inline constexpr const char* kApplicationId = "Pellandor.Wendrel";

namespace {

// The same name is the file stem that write_icon uses and the icon name given to the indicator,
// which looks in icon_dir.
std::string icon_name(TrayState state) {
  return "wendrel-state-" + std::to_string(static_cast<int>(state));
}

// Owned by the activate signal's closure; free_item_data deletes it when that handler goes with
// its widget.
struct ItemData {
  EventProxy proxy;
  std::string id;
};

// Runs on the GTK thread when an item is chosen; a post that fails because the loop has ended is
// ignored.
void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* item = static_cast<ItemData*>(data);
  (void)item->proxy.post(MenuEvent{item->id});
}

void free_item_data(gpointer data, GClosure*) {
  delete static_cast<ItemData*>(data);
}

}  // namespace

struct GtkDesktop::Impl {
  std::filesystem::path icon_dir;
  EventProxy proxy;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The item of the menu being built that the panel's secondary activation stands for.
  GtkWidget* open_item = nullptr;
  // Bumped on each attach, so ids of a new menu differ from an older menu's: the Open item of the
  // second menu gets "item-2-" followed by Open's action number.
  std::uint64_t generation = 0;

  // A failed write is ignored and leaves any earlier file for that state in place; only a failed
  // PNG encoding ends the process.
  void write_icon(TrayState state) {
    const IconPixels pixels = render_state_icon(state);
    auto png = encode_png(pixels, kIconSize, kIconSize);
    if (!png) {
      std::cerr << "fatal: icon dimensions match buffer\n";
      std::abort();
    }
    const auto path = icon_dir / (icon_name(state) + ".png");
    (void)write_file_atomic(path, *png, FileKind::Status);
  }

  // Recurses into submenus with the same ids, so an action inside a submenu still fills its slot;
  // when two entries share an action, the later one's id is kept.
  GtkWidget* build(const std::vector<MenuEntry>& entries, TrayMenuIds& ids) {
    GtkWidget* shell = gtk_menu_new();
    for (const MenuEntry& entry : entries) {
      GtkWidget* widget = nullptr;
      if (entry.kind == MenuEntry::Kind::Separator) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(entry.text.c_str());
        // Underscores in the label stay literal instead of marking a mnemonic.
        gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget), FALSE);
        gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
        if (entry.kind == MenuEntry::Kind::Submenu) {
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(entry.items, ids));
        }
        if (entry.action != MenuAction::None) {
          // The id joins generation and action number, so within one menu two items with the same
          // action share an id.
          auto* data = new ItemData{proxy, "item-" + std::to_string(generation) + "-" +
                                               std::to_string(static_cast<int>(entry.action))};
          switch (entry.action) {
            case MenuAction::Open:
              ids.open_id = data->id;
              break;
            case MenuAction::Portal:
              ids.portal_id = data->id;
              break;
            case MenuAction::Logs:
              ids.logs_id = data->id;
              break;
            case MenuAction::Quit:
              ids.quit_id = data->id;
              break;
            case MenuAction::Stop:
              ids.stop_id = data->id;
              break;
            case MenuAction::None:
              break;
          }
          // The closure owns data and frees it through free_item_data when the handler is
          // disconnected.
          g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), data,
                                free_item_data, GConnectFlags{});
          // Kept for attach, which makes it the target of the panel's secondary activation.
          if (entry.action == MenuAction::Open) open_item = widget;
        }
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), widget);
    }
    return shell;
  }

  // Replaces the indicator's menu and returns the new menu's ids; open_item is meaningful only
  // between build and the end of attach.
  TrayMenuIds attach(const std::vector<MenuEntry>& entries) {
    ++generation;
    TrayMenuIds ids;
    open_item = nullptr;
    GtkWidget* fresh = build(entries, ids);
    g_object_ref_sink(fresh);  // ours, beside the indicator's reference
    // The indicator checks that its secondary target lies inside its menu whenever the menu or
    // the item's parent changes, climbing from the item through the menus it finds; a menu that
    // is not the indicator's own has nothing above it, and the climb then asks GTK for the parent
    // of no widget. So the old item is let go before the menu changes, and the new one is named
    // once its menu is the indicator's.
    app_indicator_set_secondary_activate_target(indicator, nullptr);
    app_indicator_set_menu(indicator, GTK_MENU(fresh));
    // Without an Open entry, no secondary target is set.
    if (open_item != nullptr) app_indicator_set_secondary_activate_target(indicator, open_item);
    open_item = nullptr;
    // The old menu is destroyed only after the indicator holds the new one.
    release_menu();
    menu = fresh;
    return ids;
  }

  // Destroying drops the widget; the unref drops the reference that ref_sink took in attach.
  void release_menu() {
    if (menu == nullptr) return;
    gtk_widget_destroy(menu);
    g_object_unref(menu);
    menu = nullptr;
  }
};

GtkDesktop::GtkDesktop(std::filesystem::path icon_dir, EventProxy proxy)
    : impl_(std::make_unique<Impl>()) {
  impl_->icon_dir = std::move(icon_dir);
  impl_->proxy = std::move(proxy);
}

GtkDesktop::~GtkDesktop() {
  release_tray_icon();
}

std::optional<TrayMenuIds> GtkDesktop::create_tray_icon(TrayState state, const std::string& tooltip,
                                                        const std::vector<MenuEntry>& menu) {
  // The PNG is written before the indicator is created, so the named icon exists when it is looked
  // up.
  impl_->write_icon(state);
  impl_->indicator = app_indicator_new_with_path("wendrel", icon_name(state).c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 impl_->icon_dir.c_str());
  // No indicator: no menu is built, and the other tray methods keep returning early.
  if (impl_->indicator == nullptr) return std::nullopt;
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  app_indicator_set_icon_full(impl_->indicator, icon_name(state).c_str(), tooltip.c_str());
  TrayMenuIds ids = impl_->attach(menu);
  // Active status comes last, once image, title and menu are in place.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return ids;
}

TrayMenuIds GtkDesktop::set_tray_menu(const std::vector<MenuEntry>& menu) {
  // Without an icon no menu exists, and every id comes back empty.
  if (impl_->indicator == nullptr) return {};
  return impl_->attach(menu);
}

void GtkDesktop::set_tray_image(TrayState state) {
  if (impl_->indicator == nullptr) return;
  impl_->write_icon(state);
  // The current title is passed again because it carries the tooltip.
  app_indicator_set_icon_full(impl_->indicator, icon_name(state).c_str(),
                              app_indicator_get_title(impl_->indicator));
}

void GtkDesktop::set_tray_tooltip(const std::string& tooltip) {
  if (impl_->indicator == nullptr) return;
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
}

void GtkDesktop::release_tray_icon() {
  if (impl_->indicator != nullptr) {
    // Passive status takes the item off the panel before the reference is dropped.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
    impl_->indicator = nullptr;
  }
  impl_->release_menu();
}

void GtkDesktop::open_uri(const std::string& uri) {
  (void)g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

// The path becomes a file URI so the same default-handler launch serves folders; errors are
// dropped.
void GtkDesktop::open_folder(const std::filesystem::path& folder) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
  g_object_unref(file);
}

ServiceRun GtkDesktop::query_service() {
  return query_service_run();
}

// The code is kept for exit_code(); with no gtk_main running, only the code is recorded.
void GtkDesktop::end_loop(int code) {
  exit_code_ = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

NotifyToaster::NotifyToaster() {
  notify_init("Wendrel");
}

NotifyToaster::~NotifyToaster() {
  notify_uninit();
}

bool NotifyToaster::show(const std::string& title, const std::string& body) {
  NotifyNotification* toast = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_hint(toast, "desktop-entry", g_variant_new_string(kApplicationId));
  const gboolean shown = notify_notification_show(toast, nullptr);
  g_object_unref(toast);
  // True when libnotify reports the notification as shown.
  return shown != FALSE;
}

}  // namespace wendrel::tray
