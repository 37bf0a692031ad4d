/*
 * Checks the status summary kept in the state folder: format_utc renders seconds as UTC
 * timestamps, first_connected_relay picks the first connected entry, state_score ranks states, and
 * write_aggregate_status and aggregate_status merge the status.json of each served binding into
 * one. Each aggregate case builds binding folders under a temporary state folder, writes a status
 * or raw text into them, then requires that the written file and the returned value both equal the
 * expected summary and that nothing is logged. A last test covers a state folder that does not
 * exist yet, which gets created, and one blocked by a file, whose failure is only logged.
 */
#include "runtime/aggregate_status.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "support/hex.hpp"
#include "tests/testing/temp_dir.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Covers day and leap-day boundaries, the century rule, years past four digits and the largest
// uint64. For example, 86400 seconds is exactly one day, so it gives 1970-01-02T00:00:00Z.
TEST(FormatUtc, TableOfTimes) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {1735689599, "2024-12-31T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
      {4107456000, "2100-02-28T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},  // the year grows past four digits
      {18446744073709551615u, "584554051223-11-09T07:00:15Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_utc(c.seconds), c.text) << c.seconds;
}

// The smallest relay type first_connected_relay accepts here: a url to read back and a connected
// flag.
struct Relay {
  std::string url;
  bool connected = false;
};

// An empty list and a list without a connected entry give none. With b and c both connected, list
// order picks b.
TEST(FirstConnectedRelay, FirstInListOrder) {
  EXPECT_FALSE(first_connected_relay(std::vector<Relay>{}));
  EXPECT_FALSE(first_connected_relay(std::vector<Relay>{{"a", false}, {"b", false}}));
  auto second = first_connected_relay(std::vector<Relay>{{"a", false}, {"b", true}, {"c", true}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->url, "b");
}

// Matching is exact: "Connected", the empty string and unknown words all score 1, the same as
// offline.
TEST(StateScore, ConnectedThenConnectingThenTheRest) {
  struct Case {
    const char* state;
    int score;
  };
  const Case cases[] = {{"connected", 3}, {"connecting", 2}, {"offline", 1}, {"not-enrolled", 1},
                        {"revoked", 1},   {"Connected", 1},  {"", 1},        {"weird", 1}};
  for (const auto& c : cases) {
    Status status;
    status.state = c.state;
    EXPECT_EQ(state_score(status), c.score) << c.state;
  }
}

// One served binding of a case: its id and, when it has one, the status in its folder.
struct Served {
  std::string id;
  std::optional<Status> status;
  std::string raw;  // written instead of `status` when not empty
};

// Fills every field, although the expected summary sets only state, portal, heartbeat, version and
// tunnels, so the others must come out at their defaults.
Status binding_status(const std::string& agent_id, std::string state, std::string portal,
                      std::optional<std::string> heartbeat = std::nullopt,
                      std::vector<ActiveTunnel> tunnels = {}) {
  Status status;
  status.state = std::move(state);
  status.agent_id = agent_id;
  // The name is built from the first four characters of the id, for example "n-aaaa".
  status.name = "n-" + agent_id.substr(0, 4);
  status.mode = "self";
  status.portal = std::move(portal);
  status.last_heartbeat = std::move(heartbeat);
  status.version = std::string(kAgentVersion);
  status.active_tunnels = std::move(tunnels);
  status.database_id = 3;
  status.database_label = "label";
  status.relay = "https://relay";
  return status;
}

struct AggregateCase {
  const char* what;
  std::vector<Served> served;
  std::string state;
  std::string portal;
  std::optional<std::string> last_heartbeat;
  std::vector<ActiveTunnel> tunnels;
};

TEST(AggregateStatus, SummarisesTheServedBindings) {
  // Each id is 64 characters long. A differently shaped id such as NOT-AN-ID is refused by
  // binding_dir.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string c(64, 'c');
  // With no bindings at all, the portal falls back to this default.
  const std::string def(default_portal_url());
  Status nameless = binding_status(b, "offline", "https://nameless");
  nameless.agent_id.reset();
  const ActiveTunnel t1{"u1", "h1:22", "2024-01-01T00:00:00Z"};
  const ActiveTunnel t2{"u2", "h2:22", "2024-01-02T00:00:00Z"};
  const ActiveTunnel t3{"u3", "h3:22", "2024-01-03T00:00:00Z"};

  // The lowest score gives the state, so connected beside offline gives offline. A tie goes to the
  // first agent id, so a's revoked wins over b's offline. Any missing, malformed or unreachable
  // status makes the state connecting, even beside an offline binding. The portal comes from the
  // first status in agent-id order, with a status lacking an id coming first. The heartbeat is the
  // greatest one, and tunnels are joined in agent-id order.
  const AggregateCase cases[] = {
      {"no binding", {}, "not-enrolled", def, std::nullopt, {}},
      {"no status yet", {{a, std::nullopt, ""}}, "connecting", def, std::nullopt, {}},
      {"connected and offline",
       {{a, binding_status(a, "connected", "https://pa"), ""},
        {b, binding_status(b, "offline", "https://pb"), ""}},
       "offline",
       "https://pa",
       std::nullopt,
       {}},
      {"connected and connecting",
       {{a, binding_status(a, "connected", "https://pa"), ""},
        {b, binding_status(b, "connecting", "https://pb"), ""}},
       "connecting",
       "https://pa",
       std::nullopt,
       {}},
      {"all connected",
       {{a, binding_status(a, "connected", "https://pa"), ""},
        {b, binding_status(b, "connected", "https://pb"), ""}},
       "connected",
       "https://pa",
       std::nullopt,
       {}},
      {"equal scores: the first agent id wins",
       {{b, binding_status(b, "offline", "https://pb"), ""},
        {a, binding_status(a, "revoked", "https://pa"), ""}},
       "revoked",
       "https://pa",
       std::nullopt,
       {}},
      {"an unknown state scores like offline and is copied",
       {{a, binding_status(a, "connected", "https://pa"), ""},
        {b, binding_status(b, "Sleeping", "https://pb"), ""}},
       "Sleeping",
       "https://pa",
       std::nullopt,
       {}},
      {"a status without agent id sorts first",
       {{a, binding_status(a, "connected", "https://pa"), ""}, {b, nameless, ""}},
       "offline",
       "https://nameless",
       std::nullopt,
       {}},
      {"greatest heartbeat, tunnels in agent-id order",
       {{c, binding_status(c, "connected", "https://pc", "2023-11-14T22:13:20Z", {t3}), ""},
        {a, binding_status(a, "connected", "https://pa", "2024-02-29T00:00:00Z", {t1, t2}), ""},
        {b, binding_status(b, "connected", "https://pb"), ""}},
       "connected",
       "https://pa",
       "2024-02-29T00:00:00Z",
       {t1, t2, t3}},
      {"a malformed status counts as missing",
       {{a, binding_status(a, "connected", "https://pa", "2024-01-01T00:00:00Z", {t1}), ""},
        {b, std::nullopt, "{\"state\":\"offline\"}"}},
       "connecting",
       "https://pa",
       "2024-01-01T00:00:00Z",
       {t1}},
      {"an id that is no agent id counts as missing",
       {{"NOT-AN-ID", std::nullopt, ""}, {a, binding_status(a, "offline", "https://pa"), ""}},
       "connecting",
       "https://pa",
       std::nullopt,
       {}},
  };

  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    TempDir temp;
    const StateDir state_dir{temp.path(), false};
    std::vector<std::string> served;
    for (const Served& one : test.served) {
      served.push_back(one.id);
      auto dir = binding_dir(state_dir, one.id);
      // A refused id gets no folder but stays in served, so the summary counts it as a binding
      // without status.
      if (!dir) continue;
      ASSERT_TRUE(ensure_binding_dir(state_dir, dir->path));
      if (one.status) {
        ASSERT_TRUE(write_status(dir->path, *one.status));
      }
      // Overwrites the status path with text that does not read as a full status, giving the
      // malformed case.
      if (!one.raw.empty()) std::ofstream(status_path(dir->path)) << one.raw;
    }

    log::Capture capture;
    write_aggregate_status(state_dir, served);
    // No case, including the missing and malformed ones, may log anything.
    EXPECT_TRUE(capture.texts().empty());

    // The outer check is that the read succeeded, and the inner one that a status file exists.
    auto written = read_status(temp.path());
    ASSERT_TRUE(written) << written.error().display();
    ASSERT_TRUE(*written);
    Status expected;
    expected.state = test.state;
    expected.portal = test.portal;
    expected.last_heartbeat = test.last_heartbeat;
    expected.version = "0.1.21";
    expected.active_tunnels = test.tunnels;
    EXPECT_EQ(**written, expected);
    // aggregate_status must compute the same summary that was written to the file.
    EXPECT_EQ(aggregate_status(state_dir, served), expected);
  }
}

TEST(AggregateStatus, MakesAMissingStateFolderAndLogsAFailedWrite) {
  TempDir temp;
  // The state folder does not exist yet, so the write has to create it first.
  const StateDir missing{temp.path() / "state", false};
  write_aggregate_status(missing, {});
  auto written = read_status(missing.path);
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_TRUE(*written);
  EXPECT_EQ((*written)->state, "not-enrolled");

  // A file where the state folder should be: the write fails and is only logged.
  const StateDir blocked{temp.path() / "blocked", false};
  std::ofstream(blocked.path) << "x";
  log::Capture capture;
  write_aggregate_status(blocked, {});
  const auto events = capture.events();
  // Exactly one warning is expected under the run target. rfind with position 0 tests only the
  // prefix, because the system's reason after it varies.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "wendrel_agent::run");
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  EXPECT_EQ(
      events[0].text.rfind("cannot write status.json: create " + blocked.path.string() + ": ", 0),
      0u)
      << events[0].text;
}

}  // namespace
}  // namespace wendrel
