// The `status` subcommand.
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include "control/commands.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/state_dir.hpp"

namespace wendrel {
namespace {

template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A label padded to 16 columns, then the value.
void line(std::ostream& out, std::string_view label, std::string_view value) {
  // `setw` pads only the label; "State:" (6 characters) is followed by 10 spaces. `std::left`
  // stays set on the stream afterwards.
  out << std::left << std::setw(16) << label << value << '\n';
}

std::string text_or(const std::optional<std::string>& value, std::string_view otherwise) {
  return value ? *value : std::string(otherwise);
}

// A status as it stands once no agent serves the folder: what the last one wrote as live (a
// connection, its relay and tunnels) is over, as the window shows it too.
Status unserved(Status status) {
  // Only live states are rewritten: "connected" with two tunnels becomes "offline" with no relay
  // and zero tunnels, while any other state passes unchanged.
  if (status.state == "connected" || status.state == "connecting") {
    status.state = "offline";
    status.relay.reset();
    status.active_tunnels.clear();
  }
  return status;
}

void print_text(const Status& top, const std::vector<Status>& links, std::string_view note,
                std::ostream& out) {
  line(out, "State:", top.state + std::string(note));
  if (top.name) line(out, "Name:", *top.name);
  if (top.mode) line(out, "Mode:", *top.mode);
  if (top.agent_id) line(out, "Agent id:", *top.agent_id);
  // An empty portal prints the default portal URL, whereas the JSON output keeps the empty string.
  line(out, "Portal:", top.portal.empty() ? std::string(default_portal_url()) : top.portal);
  line(out, "Last heartbeat:", text_or(top.last_heartbeat, "never"));
  line(out, "Version:", top.version);
  line(out, "Active tunnels:", std::to_string(top.active_tunnels.size()));
  for (const ActiveTunnel& tunnel : top.active_tunnels)
    out << "  " << tunnel.user << " -> " << tunnel.target << " since " << tunnel.since << '\n';
  for (const Status& link : links) {
    out << '\n';
    // A link without a database id prints "?".
    const std::string database = link.database_id ? std::to_string(*link.database_id) : "?";
    line(out, "Link:", text_or(link.name, "?") + " (database " + database + ")");
    line(out, "  State:", link.state);
    line(out, "  Mode:", text_or(link.mode, "?"));
    line(out, "  Agent id:", text_or(link.agent_id, "?"));
    line(out, "  Relay:", text_or(link.relay, "none connected"));
    line(out, "  Heartbeat:", text_or(link.last_heartbeat, "never"));
    line(out, "  Connections:", std::to_string(link.active_tunnels.size()));
  }
}

}  // namespace

Json link_status_json(const Status& status) {
  Json tunnels = Json::array();
  for (const ActiveTunnel& tunnel : status.active_tunnels)
    tunnels.push_back(
        Json{{"user", tunnel.user}, {"target", tunnel.target}, {"since", tunnel.since}});
  return Json{{"state", status.state},
              {"agent_id", or_null(status.agent_id)},
              {"name", or_null(status.name)},
              {"mode", or_null(status.mode)},
              {"portal", status.portal},
              {"last_heartbeat", or_null(status.last_heartbeat)},
              {"version", status.version},
              {"active_tunnels", std::move(tunnels)},
              {"database_id", or_null(status.database_id)},
              {"database_label", or_null(status.database_label)},
              {"relay", or_null(status.relay)}};
}

Result<void> print_status(const StateDir& state_dir, bool json, std::ostream& out) {
  // Checked once, so the top status and every link status are judged against the same answer.
  const bool served = state_dir_served(state_dir.path);
  const auto as_now = [served](Status status) {
    return served ? std::move(status) : unserved(std::move(status));
  };
  std::vector<Status> links;
  // An unreadable links folder is skipped without error, as is any link whose status fails to read
  // or has no file; only the top status's read error fails the command.
  if (auto folders = read_links_folder(state_dir)) {
    for (const StateDir& folder : *folders) {
      auto status = read_status(folder.path);
      if (status && *status) links.push_back(as_now(std::move(**status)));
    }
  }
  auto read = read_status(state_dir.path);
  if (!read) return read.failure();
  // With no top status file, the folder counts as not enrolled and the links read above are not
  // printed.
  if (!*read) {
    out << (json ? R"({"state":"not-enrolled"})"
                 : "State: not-enrolled (no status file yet; the service has not run)")
        << '\n';
    return {};
  }
  const Status top = as_now(std::move(**read));
  if (!json) {
    // The note is appended to the text State line only; JSON output just carries the rewritten
    // state.
    const std::string note =
        served ? std::string()
               : " (no agent serves " + state_dir.path.string() +
                     "; `wendrel start` starts the service, `wendrel run` runs one here)";
    print_text(top, links, note, out);
    return {};
  }
  Json whole = link_status_json(top);
  Json list = Json::array();
  for (const Status& link : links)
    list.push_back(link_status_json(link));
  // Links go under a "links" key added to the top object; it is an empty array when there are
  // none.
  whole["links"] = std::move(list);
  // If `dump` throws, the exception is returned as an InvalidData error instead of leaving the
  // command.
  try {
    out << whole.dump(2) << '\n';
  } catch (const Json::exception& e) {
    return fail(Error(e.what(), ErrorKind::InvalidData));
  }
  return {};
}

}  // namespace wendrel
