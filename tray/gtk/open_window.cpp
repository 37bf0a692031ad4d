/*
 * Creates the single page window in the event loop's slot, with the first view already inside the
 * boot page. The window is mapped invisibly until show_on_first_paint reveals it, either when the
 * page reports painting or when a timed fallback arrives. Later openings reuse the window.
 * push_view sends a fresh view only once the page's channel is ready.
 */
#include "tray/gtk/open_window.hpp"

#include <cstdlib>
#include <thread>

#include "tray/page/window_files.hpp"

namespace wendrel::tray {
std::filesystem::path webview_data_dir() {
  const auto folder = page::user_folder();
  return folder ? *folder / "WebView2" : std::filesystem::path();
}

void open_window(WindowSlot& slot, const WindowContext& context) {
  // An existing window is not rebuilt; shown tells whether its first showing already happened.
  if (slot) {
    if (slot->shown) {
      slot->show_again();
      page::window_log("window shown again (kept, not rebuilt)");
    }
    return;  // built but not painted yet: it shows itself
  }
  const auto created = std::chrono::steady_clock::now();
  const page::Theme theme = page::theme_from_environment();

  Json view = page::current_view(context.state_dir, context.language);
  // The view goes both into the boot page and into last_view, so push_view can skip an unchanged
  // one.
  auto filled = std::make_shared<const std::string>(page::boot_page(context.language, view));

  PageWindowSettings settings;
  settings.page = filled;
  settings.theme = theme;
  settings.data_dir = webview_data_dir();
  // Developer tools are on only while WENDREL_DEVTOOLS is set, whatever its value.
  settings.developer_tools = std::getenv("WENDREL_DEVTOOLS") != nullptr;
  settings.icon = context.icon;
  settings.web_process_dir = context.web_process_dir;
  PageWindowHandlers handlers{context.post_page_text, context.close_requested};
  auto window = PageWindow::create(settings, std::move(handlers));
  if (!window) {
    if (context.show_failure)
      context.show_failure(page::missing_runtime_text(window.error().display()));
    return;
  }
  (*window)->created = created;
  (*window)->last_view = std::move(view);
  // The page paints only while its window is mapped; mapped invisibly it paints its first
  // state unseen, and the window shows on "painted".
  (*window)->map_invisibly();
  page::window_log("window created hidden in " + std::to_string(page::elapsed_ms(created)) +
                   " ms, first state inside the page (" + std::to_string(filled->size()) +
                   " bytes)");
  // The slot takes the window only after it is mapped; after a failure it stays empty.
  slot = std::move(*window);
  if (context.post_paint_fallback) {
    // The detached thread posts the fallback after the delay even if the page has painted;
    // show_on_first_paint then ignores it.
    std::thread([post = context.post_paint_fallback, delay = context.paint_fallback] {
      std::this_thread::sleep_for(delay);
      post();
    }).detach();
  }
}

void page_ready(PageWindow& window) {
  window.channel.mark_ready();
}

void show_on_first_paint(PageWindow& window, std::string_view reason) {
  if (window.shown) return;
  window.shown = true;
  window.show();
  page::window_log("window shown " + std::to_string(page::elapsed_ms(window.created)) +
                   " ms after it was created (" + std::string(reason) + ")");
}

void push_view(WindowSlot& slot, const std::filesystem::path& state_dir, int language) {
  // Nothing is sent before ready, because the first view is already inside the boot page.
  if (!slot || !slot->channel.ready()) return;
  (void)page::push_view_if_changed(slot->channel, slot->last_view,
                                   page::current_view(state_dir, language));
}

}  // namespace wendrel::tray
