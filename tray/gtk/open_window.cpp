#include "tray/gtk/open_window.hpp"

#include <cstdlib>
#include <thread>

#include "support/clock.hpp"
#include "tray/page/assets.hpp"
#include "tray/page/facts.hpp"
#include "tray/page/view.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::tray {
namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

Json current_view(const std::filesystem::path& state_dir, int language) {
  const page::Facts facts = page::gather_facts(state_dir);
  const auto now = static_cast<std::int64_t>(unix_now());
  return page::view_to_json(page::build_view(facts, language, now));
}

}  // namespace

std::filesystem::path webview_data_dir() {
  return page::user_folder() / "WebView2";
}

void open_window(WindowSlot& slot, const WindowContext& context) {
  if (slot) {
    if (slot->shown) {
      slot->show_again();
      page::window_log("window shown again (kept, not rebuilt)");
    }
    return;  // built but not painted yet: it shows itself
  }
  const auto created = std::chrono::steady_clock::now();
  const page::Theme theme = page::theme_from_environment();

  Json view = current_view(context.state_dir, context.language);
  const bool linked = view.value("linked", Json(false)) == Json(true);
  const std::string tab = page::boot_tab(
      linked, linked ? page::read_remembered_tab(page::window_tab_path()) : std::nullopt);
  const std::string block = page::boot_block(page::boot_data(context.language, tab, view));
  auto filled = std::make_shared<const std::string>(page::fill_page(page::index_template(), block));

  PageWindowSettings settings;
  settings.page = filled;
  settings.theme = theme;
  settings.data_dir = webview_data_dir();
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
  page::window_log("window created hidden in " + std::to_string(elapsed_ms(created)) +
                   " ms, first state inside the page (" + std::to_string(filled->size()) +
                   " bytes)");
  slot = std::move(*window);
  if (context.post_paint_fallback) {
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
  page::window_log("window shown " + std::to_string(elapsed_ms(window.created)) +
                   " ms after it was created (" + std::string(reason) + ")");
}

void push_view(WindowSlot& slot, const std::filesystem::path& state_dir, int language) {
  if (!slot || !slot->channel.ready()) return;
  (void)page::push_view_if_changed(slot->channel, slot->last_view,
                                   current_view(state_dir, language));
}

}  // namespace wendrel::tray
