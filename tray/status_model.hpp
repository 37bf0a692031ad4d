// The window program's reading of the status files that the service writes: one model per
// binding and one for the whole computer. The readers only read and never fail: a missing,
// unreadable or damaged file gives a fixed model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::tray {

// The index of an agent state, in the order of the tray's state texts and icons.
enum class TrayState : std::uint8_t {
  Connected = 0,
  Connecting = 1,
  Offline = 2,
  NotEnrolled = 3,
  Revoked = 4,
};

inline constexpr int kTrayStateCount = 5;

// One open tunnel; a missing member is the empty text.
struct Tunnel {
  std::string user;
  std::string target;
  std::string since;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct StatusModel {
  TrayState state = TrayState::Offline;
  std::string name;
  std::string portal;
  std::vector<Tunnel> active_tunnels;
  std::string agent_id;
  std::string mode;
  std::string last_heartbeat;
  std::string version;
  std::optional<std::uint64_t> database_id;
  std::string database_label;
  std::string relay;
  friend bool operator==(const StatusModel&, const StatusModel&) = default;
};

// Reads one file's text (after any byte-order marks): the empty model unless the text is one
// JSON object whose known members all have their types.
StatusModel parse_status_model(std::string_view text);

// One model per binding folder under `links`, sorted by lower-cased name, then agent id.
std::vector<StatusModel> read_link_statuses(const std::filesystem::path& state_dir);

// The computer's model, from the top-level file and the binding files.
StatusModel load_model(const std::filesystem::path& state_dir);

}  // namespace wendrel::tray
