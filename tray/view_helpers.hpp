// Stand-in until the view helpers land.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::tray {

// Returns seconds, the unit ago_text's thresholds of 60, 3600 and 86400 assume; nullopt when the
// text is not accepted.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
std::string ago_text(int language, std::optional<std::int64_t> time, std::int64_t now);
std::string short_time(std::string_view text);
std::string short_agent_id(std::string_view text);
std::string checked_portal_url(std::string_view text);
std::string relay_host(std::string_view text);
std::string mode_label(int language, std::string_view mode);

// One entry of the list network_choices returns.
struct NetworkChoice {
  std::string cidr;
  std::string label;
  bool preselected = false;
  friend bool operator==(const NetworkChoice&, const NetworkChoice&) = default;
};

std::vector<NetworkChoice> network_choices();

}  // namespace wendrel::tray
