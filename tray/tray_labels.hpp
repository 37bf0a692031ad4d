// What the tray icon shows: its tooltip and the texts and layout of its menu, built from the
// computer's status model.
#pragma once

#include <string>
#include <vector>

#include "tray/status_model.hpp"

namespace wendrel::tray {

struct TrayLabels {
  std::string tooltip;
  std::string status_line;
  std::string connected_line;
  std::vector<std::string> tunnel_lines;  // never empty
  std::string portal;
  TrayState state = TrayState::Offline;
  friend bool operator==(const TrayLabels&, const TrayLabels&) = default;
};

TrayLabels tray_tooltip(const StatusModel& model, int language);

// What a menu item does when chosen.
enum class MenuAction { None, Open, Portal, Logs, Quit, Stop };

// One entry of the tray menu; a submenu holds its items in `items`.
struct MenuEntry {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string text;
  bool enabled = false;
  MenuAction action = MenuAction::None;
  std::vector<MenuEntry> items;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The whole menu, entries in order. No text carries a keyboard accelerator: the platform shows
// every text as it is.
std::vector<MenuEntry> tray_menu_model(const TrayLabels& labels, int language);

}  // namespace wendrel::tray
