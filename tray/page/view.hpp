// The view: everything the page shows about this computer, every text already in the window's
// language. The program computes it whole from the facts; the page only places it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "tray/page/facts.hpp"
#include "tray/status_model.hpp"
#include "tray/view_helpers.hpp"

namespace wendrel::page {

// The number of links one computer may have.
inline constexpr std::size_t kMaxLinks = 8;

struct ViewLink {
  std::string agent_id;
  std::string agent_id_short;
  std::string name;
  std::string database;
  std::string mode_text;
  std::string state;
  std::string state_text;
  std::string relay;
  std::string summary;
  std::string relay_line;
  std::string last_contact;
  std::vector<tray::Tunnel> tunnels;
  std::string tunnels_text;
  bool revoked = false;
  std::string remove_confirm;
  std::string remove_signin;
};

// One of the three service checks: "service", "auto", "nologin".
struct CheckRow {
  std::string id;
  std::string status;  // "ok", "bad", "unknown"
  std::string title;
  std::string detail;
  std::optional<std::string> fix;  // "install" or "start"; none for no button
};

struct Toggle {
  bool on = false;
  bool locked = false;
  std::string title;
  std::string detail;
};

struct View {
  std::string state;
  std::string state_text;
  std::string note;
  bool linked = false;
  std::string name;
  std::string agent_id;
  std::string agent_id_short;
  std::string mode_text;
  std::string portal;
  std::string last_contact;
  std::vector<tray::Tunnel> tunnels;
  std::string tunnels_text;
  std::vector<CheckRow> checks;
  Toggle autostart;
  Toggle logging;
  std::string version_text;
  std::string account_note;
  std::vector<ViewLink> links;
  bool can_add = false;
  std::string add_limit;
  std::string hostname;
  std::vector<tray::NetworkChoice> networks;
  std::string svc_state;  // "running", "stopped", "pending", "missing", "unknown"
};

// What the view takes from this computer besides the facts.
struct ViewEnvironment {
  std::string hostname;
  std::vector<tray::NetworkChoice> networks;
};

// The computer's name (`platform::computer_name`, "" when the system gives none) and its
// networks.
ViewEnvironment view_environment();

// The view of `facts` in `language` (0..7) at `now` (Unix seconds).
View build_view(const Facts& facts, int language, std::int64_t now, const ViewEnvironment& env);
View build_view(const Facts& facts, int language, std::int64_t now);

// The view as one JSON object; its members are kept in key order.
Json view_to_json(const View& view);

}  // namespace wendrel::page
