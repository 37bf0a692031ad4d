// Small functions that turn raw status values into the short texts the tray and the window show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.hpp"

namespace wendrel::tray {

// Unix seconds of a UTC time text ("1970-01-02T00:00:00Z", a zone offset, a fraction); none for
// text that does not read or a time before 1970.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// "never", "just now", "{0} min ago", ... in the language, for a time relative to `now`.
std::string ago_text(int language, std::optional<std::int64_t> time, std::int64_t now);

// The hours and minutes of a time text ("21:05"), or the text unchanged.
std::string short_time(std::string_view text);

// The first 12 characters and "…" of a text longer than 14 characters, trimmed.
std::string short_agent_id(std::string_view text);

// The portal when it begins with "https://" and holds no white space, else the default portal.
std::string checked_portal_url(std::string_view text);

// The host (and port) of a relay URL.
std::string relay_host(std::string_view text);

// The mode's label in the language: "self" and "gateway" translated, "" as "—", others unchanged.
std::string mode_label(int language, std::string_view mode);

// One network of this computer that a gateway may open.
struct NetworkChoice {
  std::string cidr;
  std::string label;
  bool preselected = false;
  friend bool operator==(const NetworkChoice&, const NetworkChoice&) = default;
};

// The networks of the given addresses: loopback, link-local, multicast and odd masks left out,
// each network once (the first interface names it), private networks first.
std::vector<NetworkChoice> network_choices(
    const std::vector<platform::Ipv4InterfaceAddress>& addresses);

// The networks of this computer's interfaces that are up.
std::vector<NetworkChoice> network_choices();

}  // namespace wendrel::tray
