// The notification-area desktop under the real Win32 API: the menu read back from its native
// menu, chosen items and icon clicks as events of the event loop, the icon added (and added
// again when the taskbar restarts) and the native icons made from RGBA pixels.
#include "tray/win32/notify_area.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tray/tray_labels.hpp"

namespace wendrel::tray::win32 {
namespace {

// Handles the thread's window messages until `done` holds, for at most 30 s.
template <class F>
bool pump_until(F done) {
  // The deadline makes a wait that never completes fail the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    MSG message{};
    // Drains every queued message, then sleeps for up to 50 ms or until new input arrives before
    // checking done again.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return true;
}

// Reads by position; a text longer than 255 characters is cut, and a missing item leaves the empty
// string.
std::wstring item_text(HMENU menu, int position) {
  wchar_t text[256] = {};
  GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return text;
}

bool grayed(HMENU menu, int position) {
  return (GetMenuState(menu, static_cast<UINT>(position), MF_BYPOSITION) & MF_GRAYED) != 0;
}

class NotifyAreaTest : public ::testing::Test {
 protected:
  // Members are set up in declaration order, so queue and wakes exist before desktop is built with
  // a proxy on the queue and a wake callback that counts into wakes.
  NotifyAreaTest()
      : queue(std::make_shared<EventQueue>()), desktop(EventProxy(queue), [this] { ++wakes; }) {}

  // Builds the labels for a connected computer named pc-7 in language 0, keeps them in labels and
  // returns the menu entries made from them.
  std::vector<MenuEntry> menu_model(std::vector<Tunnel> tunnels) {
    StatusModel model;
    model.state = TrayState::Connected;
    model.name = "pc-7";
    model.active_tunnels = std::move(tunnels);
    labels = tray_tooltip(model, 0);
    return tray_menu_model(labels, 0);
  }

  std::shared_ptr<EventQueue> queue;
  int wakes = 0;
  NotifyAreaDesktop desktop;
  TrayLabels labels;
};

TEST(MenuText, ShowsTextsAsTheyAre) {
  // An ampersand is doubled so that it shows as itself instead of marking an accelerator; the
  // arrow is converted to UTF-16.
  EXPECT_EQ(menu_text("R&D → db"), L"R&&D \u2192 db");
  EXPECT_EQ(tooltip_text(std::string(200, 'a')).size(), 127u);
  // Not cut between the two halves of a character outside the basic plane.
  const std::string text = std::string(126, 'a') + "\xf0\x9f\x98\x80";
  // The four-byte character needs two UTF-16 units; 126 + 2 would pass the 127 limit, so it is
  // dropped whole.
  EXPECT_EQ(tooltip_text(text), std::wstring(126, L'a'));
}

TEST_F(NotifyAreaTest, BuildsTheMenuInOrderWithItsStates) {
  ASSERT_NE(desktop.window(), nullptr);
  const TrayMenuIds ids = desktop.set_tray_menu(
      menu_model({{"ana", "10.0.0.5:22", "2025-03-01T09:41:07Z"}, {"R&D", "db1", ""}}));
  HMENU menu = desktop.menu();
  ASSERT_NE(menu, nullptr);
  // Ten positions; 4 and 7 are not read here.
  ASSERT_EQ(GetMenuItemCount(menu), 10);
  EXPECT_EQ(item_text(menu, 0), L"Open Wendrel");
  EXPECT_EQ(GetMenuState(menu, 1, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
  EXPECT_EQ(item_text(menu, 2), L"Status: connected");
  EXPECT_TRUE(grayed(menu, 2));
  EXPECT_EQ(item_text(menu, 3), L"Connected now: 2");
  EXPECT_FALSE(grayed(menu, 3));
  // The tunnel list is a submenu of item 3. A start time shows as hours and minutes, and a tunnel
  // without one shows none.
  HMENU tunnels = GetSubMenu(menu, 3);
  ASSERT_NE(tunnels, nullptr);
  ASSERT_EQ(GetMenuItemCount(tunnels), 2);
  EXPECT_EQ(item_text(tunnels, 0), L"ana \u2192 10.0.0.5:22, 09:41");
  EXPECT_EQ(item_text(tunnels, 1), L"R&&D \u2192 db1");  // shown as "R&D", no accelerator
  EXPECT_TRUE(grayed(tunnels, 0) && grayed(tunnels, 1));
  EXPECT_EQ(item_text(menu, 5), L"Open Tarnwick portal");
  EXPECT_EQ(item_text(menu, 6), L"Open log folder");
  EXPECT_EQ(item_text(menu, 8), L"Quit tray");
  EXPECT_EQ(item_text(menu, 9), L"Stop service and quit");

  // The ids name the items' commands.
  const std::pair<int, std::string> acting[] = {
      {0, ids.open_id}, {5, ids.portal_id}, {6, ids.logs_id}, {8, ids.quit_id}, {9, ids.stop_id}};
  for (const auto& [position, id] : acting) {
    // Each id is "menu-" followed by the native command id of its item.
    EXPECT_EQ("menu-" + std::to_string(GetMenuItemID(menu, position)), id);
  }

  // A rebuilt menu gets fresh ids.
  const TrayMenuIds next = desktop.set_tray_menu(menu_model({}));
  // With no tunnels the submenu holds a single grayed placeholder item.
  EXPECT_NE(next.open_id, ids.open_id);
  HMENU empty = GetSubMenu(desktop.menu(), 3);
  ASSERT_EQ(GetMenuItemCount(empty), 1);
  EXPECT_EQ(item_text(empty, 0), L"\u2014");
  EXPECT_TRUE(grayed(empty, 0));
}

TEST_F(NotifyAreaTest, ChosenItemsAndIconClicksBecomeEvents) {
  const TrayMenuIds ids = desktop.set_tray_menu(menu_model({}));
  const UINT quit = GetMenuItemID(desktop.menu(), 8);
  // What the menu sends its window when the person chooses an item.
  SendMessageW(desktop.window(), WM_COMMAND, MAKEWPARAM(quit, 0), 0);
  auto event = queue->take();
  ASSERT_TRUE(event && std::holds_alternative<MenuEvent>(*event));
  EXPECT_EQ(std::get<MenuEvent>(*event).id, ids.quit_id);

  const struct {
    UINT mouse;
    std::optional<TrayIconEvent::Kind> kind;
  } clicks[] = {
      {WM_LBUTTONDBLCLK, TrayIconEvent::Kind::DoubleClick},
      {WM_RBUTTONDBLCLK, TrayIconEvent::Kind::DoubleClick},
      {WM_LBUTTONUP, TrayIconEvent::Kind::Click},
      {WM_MOUSEMOVE, std::nullopt},
  };
  for (const auto& click : clicks) {
    // The icon's callback message carries the mouse message in the low word and kIconId in the
    // high word. A right double click also counts as a double click, and a mouse move gives no
    // event.
    SendMessageW(desktop.window(), kIconMessage, 0, MAKELPARAM(click.mouse, kIconId));
    auto got = queue->take();
    if (!click.kind) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got && std::holds_alternative<TrayIconEvent>(*got));
    EXPECT_EQ(std::get<TrayIconEvent>(*got).kind, *click.kind);
  }
}

TEST_F(NotifyAreaTest, WakesTheLoopAndRunsDeferredWorkOnItsThread) {
  PostMessageW(desktop.window(), kWakeMessage, 0, 0);
  const DWORD thread = GetCurrentThreadId();
  DWORD ran_on = 0;
  // The thread is joined before pumping, so the deferred work has only been queued; it runs while
  // the messages are pumped on this thread.
  std::thread([&] { desktop.defer([&] { ran_on = GetCurrentThreadId(); }); }).join();
  ASSERT_TRUE(pump_until([&] { return wakes == 1 && ran_on != 0; }));
  EXPECT_EQ(ran_on, thread);
}

TEST_F(NotifyAreaTest, TheIconComesBackWhenTheTaskbarRestarts) {
  // Without an added icon there is nothing to show a balloon from.
  EXPECT_FALSE(desktop.show_balloon("Wendrel", "ana connected to db1"));  // no icon yet
  auto ids = desktop.create_tray_icon(TrayState::Offline, "Wendrel: offline", menu_model({}));
  if (!ids) GTEST_SKIP() << "this session has no notification area";
  EXPECT_TRUE(desktop.icon_added());
  EXPECT_FALSE(ids->open_id.empty());
  // Explorer restarted: every top-level window hears "TaskbarCreated".
  SendMessageW(desktop.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  // Exactly one re-add for one "TaskbarCreated".
  EXPECT_EQ(desktop.readded(), 1);
  EXPECT_TRUE(desktop.icon_added());
  desktop.set_tray_image(TrayState::Connected);
  desktop.set_tray_tooltip("Wendrel: connected, pc-7");
  EXPECT_TRUE(desktop.show_balloon("Wendrel", "ana connected to db1"));
  // After release, a later "TaskbarCreated" must not bring the icon back, so readded stays at 1.
  desktop.release_tray_icon();
  EXPECT_FALSE(desktop.icon_added());
  EXPECT_FALSE(desktop.show_balloon("Wendrel", "ana disconnected from db1"));
  SendMessageW(desktop.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(desktop.readded(), 1);  // a released icon stays away
}

TEST(NativeIcon, KeepsThePixelsInBlueGreenRedAlphaWithAMaskFromAlpha) {
  // 2×2: opaque red, half-transparent green, transparent blue, opaque white.
  const std::vector<std::uint8_t> rgba = {255, 0, 0,   255, 0,   255, 0,   128,
                                          0,   0, 255, 0,   255, 255, 255, 255};
  // 16 bytes do not fit 2×3 (24 needed), and 12 bytes are too few for 2×2 (16 needed); both give
  // no icon.
  EXPECT_EQ(icon_from_pixels(rgba, 2, 3), nullptr);
  EXPECT_EQ(icon_from_pixels(std::span(rgba).first(12), 2, 2), nullptr);
  IconHandle icon(icon_from_pixels(rgba, 2, 2));
  ASSERT_NE(icon.get(), nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon.get(), &info));
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(format.bmiHeader);
  format.bmiHeader.biWidth = 2;
  // A negative height reads the rows top down, in the same order as the input.
  format.bmiHeader.biHeight = -2;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::uint8_t bgra[16] = {};
  HDC screen = GetDC(nullptr);
  ASSERT_EQ(GetDIBits(screen, info.hbmColor, 0, 2, bgra, &format, DIB_RGB_COLORS), 2);
  // Each pixel's red and blue bytes are swapped and alpha is kept, for example opaque red
  // 255,0,0,255 becomes 0,0,255,255.
  EXPECT_EQ(std::vector<std::uint8_t>(bgra, bgra + 16),
            (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 255, 0, 128, 255, 0, 0, 0, 255, 255, 255,
                                       255}));
  // The mask: only the transparent pixel (bottom left) is set.
  format.bmiHeader.biBitCount = 1;
  // One bit per pixel with rows padded to 4 bytes, so row 1 starts at mask[4] and the top two bits
  // of a row's first byte are its two pixels. Only alpha 0 sets a bit; alpha 128 does not.
  std::uint8_t mask[8] = {};
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colours[2];
  } mono{};
  mono.header = format.bmiHeader;
  ASSERT_EQ(GetDIBits(screen, info.hbmMask, 0, 2, mask, reinterpret_cast<BITMAPINFO*>(&mono),
                      DIB_RGB_COLORS),
            2);
  ReleaseDC(nullptr, screen);
  EXPECT_EQ(mask[0] & 0xC0, 0x00);  // row 0: both opaque enough
  EXPECT_EQ(mask[4] & 0xC0, 0x80);  // row 1: the first transparent
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);

  for (TrayState state : {TrayState::Connected, TrayState::Revoked}) {
    // The built-in state icons can be made, with a non-null handle, for each state tried here.
    IconHandle made(win32::state_icon(state));
    EXPECT_NE(made.get(), nullptr);
  }
}

}  // namespace
}  // namespace wendrel::tray::win32
