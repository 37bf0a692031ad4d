/*
 * Switches autostart through the store, using the disabled mark for a machine-wide entry, and
 * rewrites a user entry that names another program than the running one.
 */
#include "tray/autostart.hpp"

namespace wendrel::tray {

AutostartResult switch_autostart(AutostartStore& store, bool on) {
  const bool machine = store.state().machine;
  if (on) return machine ? store.mark_disabled(false) : store.enable();
  auto removed = store.remove();
  // A failed removal is returned before the machine entry gets its disabled mark.
  if (!removed) return removed;
  if (machine) return store.mark_disabled(true);
  return {};
}

void follow_autostart(AutostartStore& store, const std::filesystem::path& running_program) {
  const auto named = store.user_program();
  if (named && !named->empty() && !store.same_program(*named, running_program)) {
    (void)store.enable();
  }
}

}  // namespace wendrel::tray
