/*
 * Reads the agent's status files from a state directory and merges them into the one StatusModel
 * the tray shows. parse_strict fills a model from a JSON object, and parse_status_model turns any
 * rejection into a default model. read_link_statuses reads status.json in each 64-hex-digit folder
 * under links and sorts the results by lower-cased name, then agent_id. load_model reads the
 * top-level status.json and, when link folders exist, combines their models into one: the worst
 * live state, joined names, all tunnels and the greatest heartbeat.
 */
#include "tray/status_model.hpp"

#include <algorithm>
#include <optional>

#include "platform/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "tray/unicode_lower.hpp"

namespace wendrel::tray {
namespace {

// "state" goes to a separate buffer because the model stores the state as an enum, converted after
// every key is read; null means the key fills no text field.
std::string* text_member(StatusModel& model, std::string_view key, std::string& state_text) {
  if (key == "state") return &state_text;
  if (key == "name") return &model.name;
  if (key == "portal") return &model.portal;
  if (key == "agent_id") return &model.agent_id;
  if (key == "mode") return &model.mode;
  if (key == "last_heartbeat") return &model.last_heartbeat;
  if (key == "version") return &model.version;
  if (key == "database_label") return &model.database_label;
  if (key == "relay") return &model.relay;
  return nullptr;
}

// Any other text becomes Offline, including the empty text left when "state" was absent or null.
TrayState state_from_text(std::string_view text) {
  if (text == "connected") return TrayState::Connected;
  if (text == "connecting") return TrayState::Connecting;
  if (text == "not-enrolled") return TrayState::NotEnrolled;
  if (text == "revoked") return TrayState::Revoked;
  return TrayState::Offline;
}

// One non-array value, non-object item or non-string known member rejects the whole list; unknown
// members are ignored and missing ones stay empty, so {"user":"a"} gives a tunnel with empty
// target and since.
std::optional<std::vector<Tunnel>> read_tunnels(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Tunnel> tunnels;
  for (const Json& item : value) {
    if (!item.is_object()) return std::nullopt;
    Tunnel tunnel;
    for (const auto& [key, member] : item.items()) {
      std::string* slot = key == "user"     ? &tunnel.user
                          : key == "target" ? &tunnel.target
                          : key == "since"  ? &tunnel.since
                                            : nullptr;
      if (slot == nullptr) continue;
      if (!member.is_string()) return std::nullopt;
      *slot = member.get<std::string>();
    }
    tunnels.push_back(std::move(tunnel));
  }
  return tunnels;
}

// One wrongly typed known field rejects the whole document. Null members count as absent and
// unknown keys are ignored.
std::optional<StatusModel> parse_strict(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  StatusModel model;
  std::string state_text;
  for (const auto& [key, value] : parsed->items()) {
    if (value.is_null()) continue;
    if (std::string* slot = text_member(model, key, state_text)) {
      if (!value.is_string()) return std::nullopt;
      *slot = value.get<std::string>();
    } else if (key == "database_id") {
      // Accepts an unsigned number or a non-negative signed integer; -1 or 2.5 reject the
      // document.
      if (!value.is_number_unsigned() &&
          !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        return std::nullopt;
      }
      model.database_id = value.get<std::uint64_t>();
    } else if (key == "active_tunnels") {
      auto tunnels = read_tunnels(value);
      if (!tunnels) return std::nullopt;
      model.active_tunnels = std::move(*tunnels);
    }
  }
  // Converted after the loop, so the position of "state" among the keys does not matter.
  model.state = state_from_text(state_text);
  return model;
}

// Missing is kept apart from Unreadable so load_model can treat an absent top-level file as not
// enrolled.
enum class FileRead { Read, Missing, Unreadable };

// Reads a status file as UTF-8 text without its leading byte-order marks.
FileRead read_status_file(const std::filesystem::path& path, std::string& text) {
  auto bytes = platform::read_file(path);
  if (!bytes) {
    return bytes.error().kind() == ErrorKind::NotFound ? FileRead::Missing : FileRead::Unreadable;
  }
  text.assign(bytes->begin(), bytes->end());
  // Text that is not UTF-8 is refused before any parsing.
  if (!is_utf8(text)) return FileRead::Unreadable;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::size_t start = 0;
  // Repeated marks are all removed: two marks followed by "{" leave "{".
  while (std::string_view(text).substr(start, kBom.size()) == kBom)
    start += kBom.size();
  text.erase(0, start);
  return FileRead::Read;
}

// Exactly 64 lower-case hex digits; upper-case letters or any other length are skipped.
bool is_binding_name(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Lower means worse; load_model keeps the first live link with the lowest weight, so Offline and
// NotEnrolled, both 1, tie and the earlier link in sorted order wins.
int weight(TrayState state) {
  switch (state) {
    case TrayState::Connected:
      return 3;
    case TrayState::Connecting:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

// Any rejection yields a default model: Offline with every field empty.
StatusModel parse_status_model(std::string_view text) {
  return parse_strict(text).value_or(StatusModel{});
}

std::vector<StatusModel> read_link_statuses(const std::filesystem::path& state_dir) {
  const std::filesystem::path links = state_dir / "links";
  auto entries = platform::list_directory(links);
  // A links folder that cannot be listed counts as having no links.
  if (!entries) return {};
  std::vector<StatusModel> models;
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (!is_binding_name(name)) continue;
    const std::filesystem::path folder = links / entry.filename();
    auto meta = platform::link_metadata(folder);
    // Only entries whose metadata says directory are read.
    if (!meta || meta->type != platform::FileType::Directory) continue;
    std::string text;
    // A missing or unreadable status file skips that link.
    if (read_status_file(folder / "status.json", text) != FileRead::Read) continue;
    StatusModel model = parse_status_model(text);
    // When the file gives no agent_id, the folder name stands in for it, which also makes the sort
    // tie-break below deterministic.
    if (model.agent_id.empty()) model.agent_id = name;
    models.push_back(std::move(model));
  }
  // Each sort key is lower-cased once, not in every comparison; "Alpha" then sorts before "beta".
  std::vector<std::pair<std::string, StatusModel>> keyed;
  keyed.reserve(models.size());
  for (auto& model : models)
    keyed.emplace_back(unicode_lower(model.name), std::move(model));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.agent_id < b.second.agent_id;
  });
  models.clear();
  for (auto& [key, model] : keyed)
    models.push_back(std::move(model));
  return models;
}

StatusModel load_model(const std::filesystem::path& state_dir) {
  StatusModel top;
  std::string text;
  // A missing file means NotEnrolled; an unreadable one leaves the default Offline.
  switch (read_status_file(state_dir / "status.json", text)) {
    case FileRead::Read:
      top = parse_status_model(text);
      break;
    case FileRead::Missing:
      top.state = TrayState::NotEnrolled;
      break;
    case FileRead::Unreadable:
      break;
  }
  const std::vector<StatusModel> links = read_link_statuses(state_dir);
  // With no readable links the top-level model is returned unchanged.
  if (links.empty()) return top;

  std::vector<const StatusModel*> live;
  for (const auto& link : links) {
    if (link.state != TrayState::Revoked) live.push_back(&link);
  }
  StatusModel result;
  // When every link is revoked, name and portal come from the first link in sorted order.
  if (live.empty()) {
    result.state = TrayState::Revoked;
    result.name = links.front().name;
    result.portal = links.front().portal;
    result.version = top.version;
    return result;
  }
  // For example, live states Connected, Offline and Connecting weigh 3, 1 and 2, so Offline is
  // chosen.
  const StatusModel* lowest = live.front();
  for (const StatusModel* link : live) {
    if (weight(link->state) < weight(lowest->state)) lowest = link;
  }
  result.state = lowest->state;
  for (const StatusModel* link : live) {
    // Empty names are skipped: "A", "" and "B" give "A, B".
    if (link->name.empty()) continue;
    if (!result.name.empty()) result.name += ", ";
    result.name += link->name;
  }
  result.portal = live.front()->portal;
  for (const StatusModel* link : live) {
    result.active_tunnels.insert(result.active_tunnels.end(), link->active_tunnels.begin(),
                                 link->active_tunnels.end());
    // std::max compares the strings lexicographically, not as times.
    result.last_heartbeat = std::max(result.last_heartbeat, link->last_heartbeat);
  }
  // Per-agent fields are filled only for a single live link; with several they stay empty.
  if (live.size() == 1) {
    const StatusModel& only = *live.front();
    result.agent_id = only.agent_id;
    result.mode = only.mode;
    result.database_id = only.database_id;
    result.database_label = only.database_label;
    result.relay = only.relay;
  }
  // The top-level file's version wins over the first live link's.
  result.version = !top.version.empty() ? top.version : live.front()->version;
  return result;
}

}  // namespace wendrel::tray
