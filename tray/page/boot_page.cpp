/*
 * Builds the window's first page: current_view gathers the facts afresh and renders their view as
 * JSON at the current time, and boot_page fills the index template with a boot block of language,
 * starting tab and view.
 */
#include "tray/page/boot.hpp"

#include "support/clock.hpp"
#include "tray/page/assets.hpp"
#include "tray/page/facts.hpp"
#include "tray/page/view.hpp"
#include "tray/page/window_files.hpp"

namespace wendrel::page {

Json current_view(const std::filesystem::path& state_dir, int language) {
  const Facts facts = gather_facts(state_dir);
  const auto now = static_cast<std::int64_t>(unix_now());
  return view_to_json(build_view(facts, language, now));
}

std::string boot_page(int language, const Json& view) {
  const bool linked = view.value("linked", Json(false)) == Json(true);
  const auto tab_file = window_tab_path();
  // A remembered tab is read only when the view is linked and a tab file path exists; otherwise
  // boot_tab gets nothing.
  const std::string tab =
      boot_tab(linked, linked && tab_file ? read_remembered_tab(*tab_file) : std::nullopt);
  return fill_page(index_template(), boot_block(boot_data(language, tab, view)));
}

}  // namespace wendrel::page
