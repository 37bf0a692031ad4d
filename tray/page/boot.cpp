/*
 * Builds the first page the window shows. The remembered tab and the view become boot data holding
 * the language code, every page text, the tab and the view; that data is serialised into a JSON
 * script block and written over the template's boot marker. Alongside this it reads the theme from
 * the environment, sizes the window from the monitor, limits navigation to the page's two origins
 * and words the message for a web view that cannot start.
 */
#include "tray/page/boot.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "support/text.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Theme theme_from(const char* value) {
  if (value == nullptr) return Theme::System;
  const std::string_view text(value);
  if (text == "dark") return Theme::Dark;
  if (text == "light") return Theme::Light;
  return Theme::System;
}

Theme theme_from_environment() {
  return theme_from(std::getenv("WENDREL_THEME"));
}

std::string boot_tab(bool linked, const std::optional<std::string>& remembered) {
  if (!linked) return "link";
  if (remembered) {
    const std::string_view tab = trim_white_space(*remembered);
    if (tab == "status" || tab == "link" || tab == "service") return std::string(tab);
  }
  return "status";
}

std::optional<std::string> read_remembered_tab(const std::filesystem::path& path) {
  // Only a file, and not through a link: reading a folder through a stream throws.
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[256];
  // Reads in 256-byte chunks; the last partial chunk is kept through gcount even though that read
  // reports failure.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // A failed read (bad, not end of file) or text that is not UTF-8 counts as no remembered tab.
  if (in.bad() || !is_utf8(text)) return std::nullopt;
  return text;
}

Json boot_data(int language, std::string_view tab, const Json& view) {
  Json strings = Json::object();
  for (const auto& record : page_text_table()) {
    // Each key of the page text table is copied with its text in the given language.
    strings[std::string(record.key)] = std::string(page_text(language, record.key));
  }
  return Json{{"lang", std::string(language_code(language))},
              {"strings", std::move(strings)},
              {"tab", std::string(tab)},
              {"view", view}};
}

std::string boot_block(const Json& boot) {
  // Dumped compactly without forcing ASCII, with invalid UTF-8 replaced rather than thrown on, so
  // a bad text cannot stop the page from being built.
  std::string text = boot.dump(-1, ' ', false, Json::error_handler_t::replace);
  // "<" stands only inside strings, where \u003c means the same; so "</script>" and "<!--" in
  // any text cannot end or bend the block.
  replace_all(text, "<", "\\u003c");
  // The line and paragraph separators stay raw because ASCII is not forced, so they are escaped
  // here as well.
  replace_all(text, "\xe2\x80\xa8", "\\u2028");
  replace_all(text, "\xe2\x80\xa9", "\\u2029");
  return "<script type=\"application/json\" id=\"boot\">" + text + "</script>";
}

std::string fill_page(std::string_view page_template, std::string_view block) {
  std::string page(page_template);
  replace_all(page, "<!--boot-->", block);
  return page;
}

WindowSize window_size(int monitor_width, int monitor_height, double scale) {
  // A zero, negative or NaN scale counts as 1, since !(scale > 0) is also true for NaN.
  if (!(scale > 0)) scale = 1;
  // Example: a 1920x1080 monitor at scale 1.25 gives w = floor(0.9*1920/1.25) = 1382 and h =
  // floor(0.85*1080/1.25) = 734. The window is then 600x500 with a minimum of 480x420, so only a
  // small monitor brings the caps down.
  const int w = static_cast<int>(std::floor(0.9 * monitor_width / scale));
  const int h = static_cast<int>(std::floor(0.85 * monitor_height / scale));
  return WindowSize{std::min(w, 600), std::min(h, 500), std::min(w, 480), std::min(h, 420)};
}

bool allow_navigation(std::string_view url) {
  // The page's own origins pass as prefixes, so any path under them is allowed.
  return url.starts_with("wendrel://localhost/") || url.starts_with("http://wendrel.localhost/");
}

std::string missing_runtime_text(std::string_view description) {
#if defined(_WIN32)
  std::string text =
      "The Wendrel window needs the Microsoft Edge WebView2 Runtime, which could not be "
      "started:\n";
  text.append(description);
  text.append("\n\nInstall it from ");
  text.append(kWebView2RuntimeDownload);
  text.append(" and open Wendrel again. The service keeps running either way.");
#else
  std::string text =
      "The Wendrel window needs the WebKitGTK web view, which could not be started:\n";
  text.append(description);
  text.append(
      "\n\nInstall it from the package libwebkit2gtk-4.1-0 (for example with \"apt install "
      "libwebkit2gtk-4.1-0\") and open Wendrel again. The service keeps running either way.");
#endif
  return text;
}

}  // namespace wendrel::page
