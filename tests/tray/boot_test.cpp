/*
 * Tests the window's startup pieces. These are choosing the first tab from the link state and a
 * remembered-tab file, building the boot JSON with one language's texts, and embedding it in a
 * script block that page text cannot close early. They also cover filling the template markers and
 * the window settings: theme name, window size from the monitor, allowed navigation and the
 * message shown when the web view is missing.
 */
#include "tray/page/boot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/temp_dir.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

// An unlinked device always opens on link. A linked one takes the remembered text after trimming
// white space if it is exactly service, link or status, and otherwise opens on status.
TEST(BootData, TabFollowsLinkAndRememberedFile) {
  struct Case {
    bool linked;
    std::optional<std::string> remembered;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, "service", "link"},
      {false, std::nullopt, "link"},
      {true, " \n\tservice\r\n ", "service"},
      {true, "link", "link"},
      {true, "status", "status"},
      {true, "Service", "status"},
      {true, "", "status"},
      {true, "services", "status"},
      {true, std::nullopt, "status"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boot_tab(c.linked, c.remembered), c.expected) << c.remembered.value_or("(none)");
  }

  wendrel::testing::TempDir folder;
  wendrel::testing::write_text(folder / "window-tab", "service\n");
  // The file is returned raw, untrimmed. Invalid UTF-8, a missing file, a directory or a symbolic
  // link all give nullopt.
  EXPECT_EQ(read_remembered_tab(folder / "window-tab"), "service\n");
  wendrel::testing::write_text(folder / "window-tab", "serv\xffice");
  EXPECT_EQ(read_remembered_tab(folder / "window-tab"), std::nullopt);
  EXPECT_EQ(read_remembered_tab(folder / "missing"), std::nullopt);
  EXPECT_EQ(read_remembered_tab(folder.path()), std::nullopt);
  wendrel::testing::write_text(folder / "elsewhere", "link");
  std::filesystem::create_symlink(folder / "elsewhere", folder / "linked-tab");
  EXPECT_EQ(read_remembered_tab(folder / "linked-tab"), std::nullopt) << "not through a link";
}

TEST(BootData, HoldsEveryTextOfTheLanguage) {
  const Json view = {{"state", "offline"}};
  // Language index 1 yields "de" and picks column 1 of each text record, one string per key.
  const Json boot = boot_data(1, "status", view);
  EXPECT_EQ(boot["lang"], "de");
  EXPECT_EQ(boot["tab"], "status");
  EXPECT_EQ(boot["view"], view);
  EXPECT_EQ(boot["strings"].size(), page_text_table().size());
  for (const auto& record : page_text_table()) {
    EXPECT_EQ(boot["strings"][std::string(record.key)], std::string(record.texts[1])) << record.key;
  }
  // Exactly four members: lang, strings, tab and view.
  EXPECT_EQ(boot.size(), 4u);
  // Members in key order, compact.
  const std::string text = boot.dump();
  // Dumped compact with keys in sorted order, so lang comes first and tab comes before view.
  EXPECT_TRUE(text.starts_with("{\"lang\":\"de\",\"strings\":{"));
  EXPECT_LT(text.find("\"tab\":"), text.find("\"view\":"));
}

// A hostile text cannot end the block, and every text reads back as it was.
TEST(BootData, BlockCannotEndEarly) {
  // The text has a closing script tag, a comment opener and the U+2028 and U+2029 line separators.
  const std::string hostile =
      "</script><script>alert(1)</script><!-- <img onerror=x> \xe2\x80\xa8 \xe2\x80\xa9 end";
  const Json boot = {{"lang", "en"},
                     {"strings", {{"k", hostile}}},
                     {"tab", "status"},
                     {"view", {{"name", hostile}}}};
  const std::string block = boot_block(boot);
  const std::string open = "<script type=\"application/json\" id=\"boot\">";
  const std::string close = "</script>";
  ASSERT_TRUE(block.starts_with(open));
  ASSERT_TRUE(block.ends_with(close));
  const std::string inner = block.substr(open.size(), block.size() - open.size() - close.size());
  EXPECT_EQ(inner.find('<'), std::string::npos);
  EXPECT_EQ(inner.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(inner.find("\xe2\x80\xa9"), std::string::npos);
  EXPECT_NE(inner.find("\\u003c/script>"), std::string::npos);
  EXPECT_NE(inner.find("\\u2028"), std::string::npos);
  EXPECT_NE(inner.find("\\u2029"), std::string::npos);
  EXPECT_EQ(Json::parse(inner), boot);

  // Every marker in the template takes the block; the rest stays as it was.
  EXPECT_EQ(fill_page("<html lang=\"en\"><!--boot-->|<!--boot-->", "B"), "<html lang=\"en\">B|B");
  EXPECT_EQ(fill_page("no marker", "B"), "no marker");
}

TEST(WindowSettings, ThemeIsExact) {
  // Only the exact lowercase words match. Case, a trailing space, empty text, invalid bytes or
  // null all fall back to System.
  EXPECT_EQ(theme_from("dark"), Theme::Dark);
  EXPECT_EQ(theme_from("light"), Theme::Light);
  EXPECT_EQ(theme_from("Dark"), Theme::System);
  EXPECT_EQ(theme_from("dark "), Theme::System);
  EXPECT_EQ(theme_from(""), Theme::System);
  EXPECT_EQ(theme_from("\xff"), Theme::System);
  EXPECT_EQ(theme_from(nullptr), Theme::System);
}

TEST(WindowSettings, SizeFromThePrimaryMonitor) {
  struct Case {
    int width, height;
    double scale;
    WindowSize expected;
  };
  // The rows fit this rule: divide pixels by scale, then width is min(600, floor(0.9 w)) and
  // height is min(500, floor(0.85 h)). The minimums are min(480, width) and min(420, height). For
  // 800x480 this gives floor(0.85*480)=408, so both heights are 408.
  const std::vector<Case> cases = {
      {1280, 720, 1.0, {600, 500, 480, 420}},
      {800, 480, 1.0, {600, 408, 480, 408}},
      {2560, 1440, 2.0, {600, 500, 480, 420}},  // 1280 x 720 logical
      {1600, 960, 2.0, {600, 408, 480, 408}},   // 800 x 480 logical
      {600, 400, 1.0, {540, 340, 480, 340}},
      {500, 400, 1.25, {360, 272, 360, 272}},  // floor(0.9 * 500 / 1.25), floor(0.85 * 400 / 1.25)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_size(c.width, c.height, c.scale), c.expected)
        << c.width << "x" << c.height << " at " << c.scale;
  }
}

TEST(WindowSettings, NavigationStaysOnThePage) {
  // Only these two origins with a path are allowed. A missing slash, an uppercase scheme, https or
  // a longer host are all refused.
  for (const char* url : {"wendrel://localhost/", "wendrel://localhost/app.js?x=1",
                          "http://wendrel.localhost/", "http://wendrel.localhost/index.html"}) {
    EXPECT_TRUE(allow_navigation(url)) << url;
  }
  for (const char* url :
       {"about:blank", "https://wendrel.localhost/", "wendrel://localhost", "WENDREL://localhost/",
        "wendrel://localhost.evil/", "wendrel://localhostx/", "http://wendrel.localhost.evil/",
        "https://example.com/", "data:text/html,hi", "file:///etc/passwd", ""}) {
    EXPECT_FALSE(allow_navigation(url)) << url;
  }
}

TEST(WindowSettings, MissingRuntimeTextNamesThePackage) {
  // The message puts the given reason on its own line between the fixed sentences.
  const std::string text = missing_runtime_text("no web process");
  EXPECT_EQ(text,
            "The Wendrel window needs the WebKitGTK web view, which could not be started:\n"
            "no web process\n\n"
            "Install it from the package libwebkit2gtk-4.1-0 (for example with \"apt install "
            "libwebkit2gtk-4.1-0\") and open Wendrel again. The service keeps running either way.");
}

}  // namespace
}  // namespace wendrel::page
