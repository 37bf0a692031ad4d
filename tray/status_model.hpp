// Stand-in until the status readers land: the model types, and readers that see no binding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel::tray {

// The values, in this order, index the five state names at the head of the tray text table.
enum class TrayState : std::uint8_t {
  Connected = 0,
  Connecting = 1,
  Offline = 2,
  NotEnrolled = 3,
  Revoked = 4,
};

struct Tunnel {
  std::string user;
  std::string target;
  std::string since;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct StatusModel {
  // Offline is what a rejected status document produces.
  TrayState state = TrayState::Offline;
  std::string name;
  std::string portal;
  std::vector<Tunnel> active_tunnels;
  std::string agent_id;
  std::string mode;
  std::string last_heartbeat;
  std::string version;
  // Set only when the document holds a non-negative integer for it.
  std::optional<std::uint64_t> database_id;
  std::string database_label;
  std::string relay;
  friend bool operator==(const StatusModel&, const StatusModel&) = default;
};

std::vector<StatusModel> read_link_statuses(const std::filesystem::path& state_dir);
StatusModel load_model(const std::filesystem::path& state_dir);

}  // namespace wendrel::tray
