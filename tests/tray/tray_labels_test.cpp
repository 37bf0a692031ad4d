/*
 * Tests for the tray's texts and labels. tray_text looks up a translated string by language and
 * index, and fill_args fills the {0} and {1} placeholders. tray_tooltip turns a StatusModel into
 * TrayLabels, and tray_menu_model builds the menu entries from those labels.
 */
#include "tray/tray_labels.hpp"

#include <gtest/gtest.h>

#include "runtime/binding_files.hpp"
#include "tray/page/texts.hpp"
#include "tray/tray_texts.hpp"

namespace wendrel::tray {
namespace {

StatusModel model(TrayState state, std::string name, std::vector<Tunnel> tunnels = {},
                  std::string portal = "") {
  // Fills only state, name, tunnels and portal; every other field keeps its default.
  StatusModel m;
  m.state = state;
  m.name = std::move(name);
  m.active_tunnels = std::move(tunnels);
  m.portal = std::move(portal);
  return m;
}

TEST(TrayTexts, GivenTextsAndFilling) {
  // Languages 3 and 4 give different texts for the same index, so neighbouring languages are not
  // interchangeable.
  EXPECT_EQ(tray_text(3, 3), "não registrado");
  EXPECT_EQ(tray_text(4, 3), "não registado");
  EXPECT_EQ(fill_args(tray_text(0, kTunnelOpened), "ana", "db1"), "ana connected to db1");
  EXPECT_EQ(fill_args(tray_text(7, kTunnelOpened), "ana", "db1"), "ana → db1: დაკავშირებულია");
  EXPECT_EQ(fill_args(tray_text(1, kTunnelClosed), "ana", "db1"),
            "ana hat die Verbindung zu db1 getrennt");
  // Filling is one pass: the "{1}" put in for {0} is not replaced again by the second argument.
  EXPECT_EQ(fill_args("{0}{1}{0}", "{1}", "x"), "{1}x{1}") << "arguments are not filled again";
  // Every language needs a non-empty text at every index, so a missing translation fails here.
  for (int language = 0; language < kLanguageCount; ++language) {
    for (int index = 0; index < kTrayTextCount; ++index) {
      EXPECT_FALSE(tray_text(language, index).empty()) << language << "/" << index;
    }
  }
}

TEST(TrayTooltip, Table) {
  struct Case {
    StatusModel model;
    int language;
    TrayLabels expected;
  };
  const std::string fallback(default_portal_url());
  // In tunnel lines an RFC 3339 since is shortened to hours and minutes, other text is kept as it
  // is, and an empty since drops the ", since" part. With no tunnels the list holds a single "—".
  const Case cases[] = {
      {model(TrayState::Offline, ""),
       0,
       {"Wendrel: offline",
        "Status: offline",
        "Connected now: 0",
        {"—"},
        fallback,
        TrayState::Offline}},
      {model(TrayState::Connected, "pc-7", {}, "https://p.example"),
       0,
       {"Wendrel: connected, pc-7",
        "Status: connected",
        "Connected now: 0",
        {"—"},
        "https://p.example",
        TrayState::Connected}},
      {model(TrayState::Connected, "pc-7",
             {{"ana", "10.0.0.5:22", "2025-03-01T09:41:07Z"},
              {"bo", "10.0.0.5:22", "yesterday"},
              {"cy", "db1", ""}},
             "http://p.example"),
       0,
       {"Wendrel: connected, pc-7",
        "Status: connected",
        "Connected now: 3",
        {"ana → 10.0.0.5:22, 09:41", "bo → 10.0.0.5:22, yesterday", "cy → db1"},
        fallback,
        TrayState::Connected}},
      {model(TrayState::NotEnrolled, "x"),
       3,
       {"Wendrel: não registrado, x",
        "Status: não registrado",
        "Conectados agora: 0",
        {"—"},
        fallback,
        TrayState::NotEnrolled}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray_tooltip(c.model, c.language), c.expected) << c.expected.tooltip;
  }
}

TEST(TrayMenu, WholeModel) {
  const TrayLabels labels =
      tray_tooltip(model(TrayState::Connecting, "pc", {{"ana", "db1", ""}, {"bo", "db2", ""}}), 0);
  using K = MenuEntry::Kind;
  // Separators carry no text, are disabled and have no action.
  const MenuEntry sep{K::Separator, "", false, MenuAction::None, {}};
  // The status line is a disabled item. The tunnel submenu is enabled, but the items inside it are
  // not.
  const std::vector<MenuEntry> expected = {
      {K::Item, std::string(page::page_text(0, "menu.open")), true, MenuAction::Open, {}},
      sep,
      {K::Item, "Status: connecting", false, MenuAction::None, {}},
      {K::Submenu,
       "Connected now: 2",
       true,
       MenuAction::None,
       {{K::Item, "ana → db1", false, MenuAction::None, {}},
        {K::Item, "bo → db2", false, MenuAction::None, {}}}},
      sep,
      {K::Item, "Open Tarnwick portal", true, MenuAction::Portal, {}},
      {K::Item, "Open log folder", true, MenuAction::Logs, {}},
      sep,
      {K::Item, "Quit tray", true, MenuAction::Quit, {}},
      {K::Item, std::string(page::page_text(0, "menu.stop")), true, MenuAction::Stop, {}},
  };
  EXPECT_EQ(tray_menu_model(labels, 0), expected);

  // Index 3 is the tunnel submenu. With no tunnels it still holds one disabled "—" entry.
  const auto empty = tray_menu_model(tray_tooltip(model(TrayState::Offline, ""), 0), 0);
  ASSERT_EQ(empty[3].items.size(), 1u);
  EXPECT_EQ(empty[3].items[0].text, "—");
  EXPECT_FALSE(empty[3].items[0].enabled);
}

}  // namespace
}  // namespace wendrel::tray
