// The window without a WebView2 Runtime (as under wine): creation fails with the loader's
// reason and leaves no window behind, so the next opening tries again from the start.
#include "tray/win32/page_window.hpp"

#include <gtest/gtest.h>

#include <array>

namespace wendrel::tray::win32 {
namespace {

TEST(PageWindow, WithoutTheRuntimeCreationFailsAndLeavesNoWindow) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    PageWindowSettings settings;
    settings.page = std::make_shared<const std::string>("<p>boot</p>");
    settings.data_dir = std::filesystem::temp_directory_path() / "wendrel-page-window-test";
    bool failed_later = false;
    PageWindowHandlers handlers;
    handlers.failed = [&](std::string) { failed_later = true; };
    handlers.defer = [](std::function<void()> work) { work(); };
    auto window = PageWindow::create(settings, std::move(handlers));
    ASSERT_FALSE(window.ok());
    EXPECT_FALSE(window.error().display().empty());
    EXPECT_FALSE(failed_later);  // told at once, not through the callback
    EXPECT_EQ(FindWindowW(L"WendrelWindow", nullptr), nullptr);
  }
}

TEST(PageWindow, TheGroundColoursAreThePagesOwn) {
  const COREWEBVIEW2_COLOR dark = ground_colour(true);
  const COREWEBVIEW2_COLOR light = ground_colour(false);
  EXPECT_EQ((std::array{dark.R, dark.G, dark.B, dark.A}), (std::array<BYTE, 4>{11, 18, 34, 255}));
  EXPECT_EQ((std::array{light.R, light.G, light.B, light.A}),
            (std::array<BYTE, 4>{245, 247, 251, 255}));
}

}  // namespace
}  // namespace wendrel::tray::win32
