// The boot data of the window: the page's first state (language, texts, tab and view), written
// into the page before it is served, so that the first frame the page paints is complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace wendrel::page {

// The theme the window is forced into, or none to follow the system.
enum class Theme { System, Dark, Light };

// WENDREL_THEME: exactly "dark" or "light"; anything else (other case, not UTF-8, unset) none.
Theme theme_from(const char* value);
Theme theme_from_environment();

// The tab the page opens on: "link" while nothing is linked, else the remembered tab when the
// file holds exactly "status", "link" or "service" around white space, else "status".
std::string boot_tab(bool linked, const std::optional<std::string>& remembered);

// The remembered tab file's text, or none when it cannot be read or is not UTF-8.
std::optional<std::string> read_remembered_tab(const std::filesystem::path& path);

// {"lang", "strings" (every page text in the language), "tab", "view"}.
Json boot_data(int language, std::string_view tab, const Json& view);

// The boot data as a JSON data block that cannot end early: every "<" written as \u003c, and
// U+2028 and U+2029 escaped.
std::string boot_block(const Json& boot);

// The page template with every "<!--boot-->" replaced by `block`.
std::string fill_page(std::string_view page_template, std::string_view block);

// The view of this moment, from the facts of the state folder, as JSON.
Json current_view(const std::filesystem::path& state_dir, int language);

// The page of a new window: the built-in template filled with the boot data of `view`, opening
// on the tab `boot_tab` picks from the remembered one.
std::string boot_page(int language, const Json& view);

// The window's inner and smallest size in logical pixels, from the primary monitor's full size
// in physical pixels and its scale (monitor DPI / 96).
struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
WindowSize window_size(int monitor_width, int monitor_height, double scale);

// The web view may show only the page itself.
bool allow_navigation(std::string_view url);

// Where Microsoft offers the WebView2 Runtime (the evergreen bootstrapper).
inline constexpr std::string_view kWebView2RuntimeDownload =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The text of the message shown when the web view cannot be started; `description` says why.
// On Windows the web view is the WebView2 Runtime, on Linux WebKitGTK.
std::string missing_runtime_text(std::string_view description);

}  // namespace wendrel::page
