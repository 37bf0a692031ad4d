// The aggregate `status.json` at the top of the state folder, and the helpers every writer of a
// `status.json` shares: the state order, the connected relay, the UTC time text.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/binding_files.hpp"
#include "runtime/state_dir.hpp"

namespace wendrel {

// 3 for "connected", 2 for "connecting", 1 for any other state text (exact comparison).
int state_score(const Status& status);

// The first relay, in list order, whose `connected` flag is set; none when no relay is.
template <class Relay>
requires requires(const Relay& relay) {
  { relay.connected } -> std::convertible_to<bool>;
}
std::optional<Relay> first_connected_relay(const std::vector<Relay>& relays) {
  for (const Relay& relay : relays) {
    if (relay.connected) return relay;
  }
  return std::nullopt;
}

// Unix seconds as UTC text "YYYY-MM-DDTHH:MM:SSZ", the year zero-padded to at least four digits
// (proleptic Gregorian calendar).
std::string format_utc(std::uint64_t unix_seconds);

// The aggregate of the served bindings (`served`: the runner's agent ids, in its own order), read
// from their `status.json` files. A binding whose status is missing or does not read is left out:
// the state is then "connecting". No binding: "not-enrolled" with the default portal.
Status aggregate_status(const StateDir& state_dir, const std::vector<std::string>& served);

// Writes `aggregate_status` to `status.json` at the top of the state folder (created when
// missing). A failure is logged as the warning "cannot write status.json: {error}" under
// `wendrel_agent::run`, not returned.
void write_aggregate_status(const StateDir& state_dir, const std::vector<std::string>& served);

}  // namespace wendrel
