#include "runtime/aggregate_status.hpp"

#include <algorithm>
#include <utility>

#include "runtime/atomic_write.hpp"
#include "runtime/log.hpp"

namespace wendrel {
namespace {

constexpr std::string_view kRunTarget = "wendrel_agent::run";

// Zero-padded decimal text of at least `width` digits.
std::string padded(std::uint64_t value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

// Statuses without an agent id first, then by agent id, byte by byte.
bool before(const Status& a, const Status& b) {
  if (!a.agent_id || !b.agent_id) return !a.agent_id && b.agent_id;
  return *a.agent_id < *b.agent_id;
}

}  // namespace

int state_score(const Status& status) {
  if (status.state == "connected") return 3;
  if (status.state == "connecting") return 2;
  return 1;
}

std::string format_utc(std::uint64_t unix_seconds) {
  const std::uint64_t days = unix_seconds / 86400;
  const std::uint64_t rest = unix_seconds % 86400;
  // Civil date from days since 1970-01-01 (H. Hinnant's era method), all in unsigned numbers:
  // the days are never negative here.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z % 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return padded(year, 4) + "-" + padded(month, 2) + "-" + padded(day, 2) + "T" +
         padded(rest / 3600, 2) + ":" + padded(rest % 3600 / 60, 2) + ":" + padded(rest % 60, 2) +
         "Z";
}

Status aggregate_status(const StateDir& state_dir, const std::vector<std::string>& served) {
  std::vector<Status> collected;
  for (const std::string& agent_id : served) {
    auto dir = binding_dir(state_dir, agent_id);
    if (!dir) continue;
    auto status = read_status(dir->path);
    if (status && *status) collected.push_back(std::move(**status));
  }
  std::stable_sort(collected.begin(), collected.end(), before);

  Status aggregate;
  aggregate.version = std::string(kAgentVersion);
  if (served.empty()) {
    aggregate.state = std::string(agent_state_name(AgentState::NotEnrolled));
  } else if (collected.size() < served.size()) {
    aggregate.state = std::string(agent_state_name(AgentState::Connecting));
  } else {
    // The lowest score wins; among equals the first in agent-id order.
    const auto lowest = std::min_element(
        collected.begin(), collected.end(),
        [](const Status& a, const Status& b) { return state_score(a) < state_score(b); });
    aggregate.state = lowest->state;
  }
  aggregate.portal =
      collected.empty() ? std::string(default_portal_url()) : collected.front().portal;
  for (const Status& status : collected) {
    aggregate.active_tunnels.insert(aggregate.active_tunnels.end(), status.active_tunnels.begin(),
                                    status.active_tunnels.end());
    if (status.last_heartbeat &&
        (!aggregate.last_heartbeat || *status.last_heartbeat > *aggregate.last_heartbeat)) {
      aggregate.last_heartbeat = status.last_heartbeat;
    }
  }
  return aggregate;
}

void write_aggregate_status(const StateDir& state_dir, const std::vector<std::string>& served) {
  const Status aggregate = aggregate_status(state_dir, served);
  // The state folder itself may be made again here (it is no binding folder); `write_status`
  // never creates a folder.
  Result<void> written = ensure_state_dir(state_dir.path);
  if (written) written = write_status(state_dir.path, aggregate);
  if (!written) {
    log::warn(log::logger(kRunTarget), "cannot write status.json: " + written.error().display());
  }
}

}  // namespace wendrel
