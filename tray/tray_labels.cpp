/*
 * Builds the tray's tooltip and menu from a StatusModel in a given language. tray_tooltip turns
 * the model into TrayLabels: tooltip, status and count lines, one line per tunnel and a checked
 * portal address. tray_menu_model then lays those labels out as the menu's entries.
 */
#include "tray/tray_labels.hpp"

#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"
#include "tray/view_helpers.hpp"

namespace wendrel::tray {

TrayLabels tray_tooltip(const StatusModel& model, int language) {
  TrayLabels labels;
  // The state's numeric value selects one of the first five text rows, the state names.
  const std::string state_text(tray_text(language, static_cast<int>(model.state)));
  // The prefix is the same in every language; only the state name is translated.
  labels.tooltip = "Wendrel: " + state_text;
  if (!model.name.empty()) labels.tooltip += ", " + model.name;
  for (const Tunnel& tunnel : model.active_tunnels) {
    std::string line = tunnel.user + " \u2192 " + tunnel.target;
    // A since such as "T09:30:15" adds ", 09:30"; text without a time of that form is appended
    // whole, and an empty since adds nothing.
    const std::string time = short_time(tunnel.since);
    if (!time.empty()) line += ", " + time;
    labels.tunnel_lines.push_back(std::move(line));
  }
  // Keeps tunnel_lines non-empty, so the submenu always has an entry.
  if (labels.tunnel_lines.empty()) labels.tunnel_lines.emplace_back(tray_text(language, kNoTunnel));
  labels.status_line = fill_args(tray_text(language, kStatusLine), state_text);
  labels.connected_line =
      fill_args(tray_text(language, kConnectedLine), std::to_string(model.active_tunnels.size()));
  labels.portal = checked_portal_url(model.portal);
  labels.state = model.state;
  return labels;
}

std::vector<MenuEntry> tray_menu_model(const TrayLabels& labels, int language) {
  using Kind = MenuEntry::Kind;
  auto item = [](std::string text, bool enabled, MenuAction action) {
    return MenuEntry{Kind::Item, std::move(text), enabled, action, {}};
  };
  const MenuEntry separator{Kind::Separator, "", false, MenuAction::None, {}};
  // The submenu's items are disabled: they only show tunnels.
  MenuEntry tunnels{Kind::Submenu, labels.connected_line, true, MenuAction::None, {}};
  for (const std::string& line : labels.tunnel_lines) {
    tunnels.items.push_back(item(line, false, MenuAction::None));
  }
  // The status line is a disabled item; every entry but it, the separators and the tunnel submenu
  // has an action.
  return {
      item(std::string(page::page_text(language, "menu.open")), true, MenuAction::Open),
      separator,
      item(labels.status_line, false, MenuAction::None),
      std::move(tunnels),
      separator,
      item(std::string(tray_text(language, kOpenPortal)), true, MenuAction::Portal),
      item(std::string(tray_text(language, kOpenLogFolder)), true, MenuAction::Logs),
      separator,
      item(std::string(tray_text(language, kQuitTray)), true, MenuAction::Quit),
      item(std::string(page::page_text(language, "menu.stop")), true, MenuAction::Stop),
  };
}

}  // namespace wendrel::tray
