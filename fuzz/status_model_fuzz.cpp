// The readers of the status files and the short texts made from their values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/status_model.hpp"
#include "tray/view_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wendrel::tray::parse_status_model(text);
  (void)wendrel::tray::parse_rfc3339(text);
  (void)wendrel::tray::short_time(text);
  (void)wendrel::tray::short_agent_id(text);
  (void)wendrel::tray::checked_portal_url(text);
  (void)wendrel::tray::relay_host(text);
  return 0;
}
