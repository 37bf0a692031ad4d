/*
 * Tests how the process picks its state folder and portal from environment variables, and how the
 * status command reports what agents wrote to the state folder. An injected lookup stands in for
 * the environment. A fixture points a StateDir at a temporary folder, writes status files into it
 * and its links subfolders, and can hold the folder's lock to act as an agent serving it. The text
 * or JSON status output depends on three things: whether that lock is held, whether the top-level
 * status file exists, and which link folders hold a readable status.
 */
#include "control/commands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "control/process_settings.hpp"
#include "runtime/binding_files.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel {
namespace {

// The lambda owns the moved map, so the lookup stays valid after env_of returns. A name not in the
// map yields nullopt, which lets tests tell an unset variable from an empty one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// An empty value counts as unset. Any other value is used exactly as set, spaces included. An
// elevated process ignores the variable and always uses the standard folder.
TEST(ProcessSettingsTest, StateFolder) {
  const auto standard = default_state_dir().path;
  struct Case {
    std::optional<std::string> value;
    bool elevated;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {std::nullopt, false, standard},         {"", false, standard},
      {"/srv/wendrel", false, "/srv/wendrel"}, {" /srv/x ", false, " /srv/x "},  // exactly as set
      {"/srv/wendrel", true, standard},  // an administrator works on the machine's folder
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["WENDREL_STATE_DIR"] = *c.value;
    const StateDir dir = process::state_dir(env_of(vars), c.elevated);
    EXPECT_EQ(dir.path, c.expected) << c.value.value_or("(unset)");
    // No case here marks the folder as used by the service.
    EXPECT_FALSE(dir.in_service);
  }
}

// The override is trimmed of white space and trailing slashes and is ignored when elevated. A
// value that leaves nothing, or that is not valid UTF-8, gives no override at all.
TEST(ProcessSettingsTest, PortalOverride) {
  const std::string standard(default_portal_url());
  struct Case {
    std::optional<std::string> value;
    bool elevated;
    std::optional<std::string> override_url;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt},
      {"https://portal.test", false, "https://portal.test"},
      {"  https://portal.test/// \t", false, "https://portal.test"},
      {"https://portal.test", true, std::nullopt},
      {"///", false, std::nullopt},  // nothing usable: no override at all
      {" / ", false, std::nullopt},
      {"", false, std::nullopt},
      {"https://bad\xff", false, std::nullopt},  // not valid text
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["WENDREL_PORTAL"] = *c.value;
    const auto env = env_of(vars);
    EXPECT_EQ(process::portal_override(env, c.elevated), c.override_url)
        << c.value.value_or("(unset)");
    // portal_url is the override when there is one, otherwise the built-in portal, on the same
    // lookup.
    EXPECT_EQ(process::portal_url(env, c.elevated), c.override_url.value_or(standard));
  }
}

// Only the path of dir_ is set, in the constructor; the other StateDir fields keep their defaults.
class StatusCommandTest : public ::testing::Test {
 protected:
  StatusCommandTest() { dir_.path = tmp_.path(); }

  // Expects the print to succeed and returns what it wrote.
  std::string status(bool json) {
    std::ostringstream out;
    auto printed = print_status(dir_, json, out);
    EXPECT_TRUE(printed) << printed.error().display();
    return out.str();
  }

  // A fully filled status with one tunnel and database details, used for the top-level file and
  // for link files alike.
  static Status sample() {
    Status s;
    s.state = "connected";
    s.agent_id = std::string(64, 'a');
    s.name = "box";
    s.mode = "gateway";
    s.portal = "https://portal.test";
    s.last_heartbeat = "2026-12-16T10:00:00Z";
    s.version = "0.1.21";
    s.active_tunnels = {{"ann@example.com", "10.0.0.5:22", "2026-12-16T09:59:00Z"}};
    s.database_id = 7;
    s.database_label = "Office";
    s.relay = "https://relay.test/";
    return s;
  }

  // An agent serving the folder, for as long as the lock lives.
  platform::FileLock serve() {
    // The caller must keep the returned lock in a variable: the folder counts as served only while
    // the lock lives, as AFolderNoAgentServesShowsNothingLive shows by dropping one at once.
    auto lock = lock_state_dir(dir_.path);
    EXPECT_TRUE(lock) << lock.error().display();
    return std::move(lock).value();
  }

  testing::TempDir tmp_;
  StateDir dir_;
};

// Link status files alone do not count: without the top-level status.json the agent is reported as
// not enrolled, in both forms.
TEST_F(StatusCommandTest, WithoutTheAggregateItIsNotEnrolledEvenWithLinks) {
  const auto link = tmp_.path() / "links" / std::string(64, 'a');
  std::filesystem::create_directories(link);
  ASSERT_TRUE(write_status(link, sample()));
  EXPECT_EQ(status(false), "State: not-enrolled (no status file yet; the service has not run)\n");
  EXPECT_EQ(status(true), "{\"state\":\"not-enrolled\"}\n");
}

// The lock is held, so the written states show as they are. After the top-level block, each link
// gets its own block after a blank line. Missing link fields show as "?", a missing relay as "none
// connected" and a missing heartbeat as "never".
TEST_F(StatusCommandTest, TextForm) {
  const platform::FileLock served = serve();
  Status top = sample();
  ASSERT_TRUE(write_status(tmp_.path(), top));
  const auto link = tmp_.path() / "links" / std::string(64, 'a');
  std::filesystem::create_directories(link);
  ASSERT_TRUE(write_status(link, top));
  Status bare;
  bare.state = "offline";
  bare.version = "0.1.21";
  const auto other = tmp_.path() / "links" / std::string(64, 'b');
  std::filesystem::create_directories(other);
  ASSERT_TRUE(write_status(other, bare));
  // A folder without a readable status is left out.
  std::filesystem::create_directories(tmp_.path() / "links" / std::string(64, 'c'));
  // "{" is not valid JSON, so folder c has no readable status and gets no block.
  testing::write_text(tmp_.path() / "links" / std::string(64, 'c') / "status.json", "{");

  EXPECT_EQ(status(false),
            "State:          connected\n"
            "Name:           box\n"
            "Mode:           gateway\n"
            "Agent id:       " +
                std::string(64, 'a') +
                "\n"
                "Portal:         https://portal.test\n"
                "Last heartbeat: 2026-12-16T10:00:00Z\n"
                "Version:        0.1.21\n"
                "Active tunnels: 1\n"
                "  ann@example.com -> 10.0.0.5:22 since 2026-12-16T09:59:00Z\n"
                "\n"
                "Link:           box (database 7)\n"
                "  State:        connected\n"
                "  Mode:         gateway\n"
                "  Agent id:     " +
                std::string(64, 'a') +
                "\n"
                "  Relay:        https://relay.test/\n"
                "  Heartbeat:    2026-12-16T10:00:00Z\n"
                "  Connections:  1\n"
                "\n"
                "Link:           ? (database ?)\n"
                "  State:        offline\n"
                "  Mode:         ?\n"
                "  Agent id:     ?\n"
                "  Relay:        none connected\n"
                "  Heartbeat:    never\n"
                "  Connections:  0\n");
}

// With no portal in the file the built-in one is shown, and an unset heartbeat reads "never". An
// unset name leaves out the Name line entirely, where a link block would show "?".
TEST_F(StatusCommandTest, TextFormFallsBackToTheBuiltInPortalAndNever) {
  Status top;
  top.state = "not-enrolled";
  top.version = "0.1.21";
  ASSERT_TRUE(write_status(tmp_.path(), top));
  const std::string text = status(false);
  EXPECT_NE(text.find("Portal:         " + std::string(default_portal_url()) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("Last heartbeat: never\n"), std::string::npos);
  EXPECT_EQ(text.find("Name:"), std::string::npos);
}

// The JSON form lists keys alphabetically, with null for unset values and empty arrays for none.
// Each entry in links equals link_status_json of that link's status.
TEST_F(StatusCommandTest, JsonFormHasEveryKeyInOrderAndTheLinks) {
  const platform::FileLock served = serve();
  Status top;
  top.state = "offline";
  top.portal = "https://portal.test";
  top.version = "0.1.21";
  ASSERT_TRUE(write_status(tmp_.path(), top));
  EXPECT_EQ(status(true),
            "{\n"
            "  \"active_tunnels\": [],\n"
            "  \"agent_id\": null,\n"
            "  \"database_id\": null,\n"
            "  \"database_label\": null,\n"
            "  \"last_heartbeat\": null,\n"
            "  \"links\": [],\n"
            "  \"mode\": null,\n"
            "  \"name\": null,\n"
            "  \"portal\": \"https://portal.test\",\n"
            "  \"relay\": null,\n"
            "  \"state\": \"offline\",\n"
            "  \"version\": \"0.1.21\"\n"
            "}\n");

  const auto link = tmp_.path() / "links" / std::string(64, 'a');
  std::filesystem::create_directories(link);
  ASSERT_TRUE(write_status(link, sample()));
  const Json whole = Json::parse(status(true));
  ASSERT_EQ(whole["links"].size(), 1u);
  EXPECT_EQ(whole["links"][0], link_status_json(sample()));
  EXPECT_EQ(whole["links"][0]["database_id"], 7);
  EXPECT_EQ(whole["links"][0]["active_tunnels"][0]["target"], "10.0.0.5:22");
}

// After an orderly stop, an uninstall or a crash the files still say what the last agent wrote:
// with no agent serving the folder, nothing live is shown, and the first line says why. A revoked
// link stays revoked.
TEST_F(StatusCommandTest, AFolderNoAgentServesShowsNothingLive) {
  // The lock is taken and released at once, so no agent holds the folder when the status is read.
  const auto link = tmp_.path() / "links" / std::string(64, 'a');
  std::filesystem::create_directories(link);
  ASSERT_TRUE(write_status(tmp_.path(), sample()));
  ASSERT_TRUE(write_status(link, sample()));
  Status revoked = sample();
  revoked.state = "revoked";
  const auto gone = tmp_.path() / "links" / std::string(64, 'b');
  std::filesystem::create_directories(gone);
  ASSERT_TRUE(write_status(gone, revoked));
  { const platform::FileLock ended = serve(); }

  const std::string text = status(false);
  // The top state becomes offline, with the folder and how to start an agent named on the first
  // line.
  EXPECT_TRUE(text.starts_with("State:          offline (no agent serves " + tmp_.path().string() +
                               "; `wendrel start` starts the service, `wendrel run` runs one "
                               "here)\n"))
      << text;
  // Live values are cleared: tunnels drop to zero, connected links read offline with no relay, and
  // a revoked link keeps its state.
  EXPECT_NE(text.find("Active tunnels: 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("State:        connected"), std::string::npos) << text;
  EXPECT_NE(text.find("  State:        offline\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  Relay:        none connected\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  State:        revoked\n"), std::string::npos) << text;

  const Json whole = Json::parse(status(true));
  EXPECT_EQ(whole["state"], "offline");
  EXPECT_EQ(whole["relay"], nullptr);
  EXPECT_EQ(whole["active_tunnels"], Json::array());
  // The last heartbeat is kept from the file even though the live fields are cleared.
  EXPECT_EQ(whole["last_heartbeat"], "2026-12-16T10:00:00Z");
  ASSERT_EQ(whole["links"].size(), 2u);
  EXPECT_EQ(whole["links"][0]["state"], "offline");
  EXPECT_EQ(whole["links"][0]["relay"], nullptr);
  EXPECT_EQ(whole["links"][1]["state"], "revoked");

  // Once the lock is held again, the state written in the file shows unchanged.
  const platform::FileLock served = serve();
  EXPECT_EQ(Json::parse(status(true))["state"], "connected");
}

// A truncated top-level file makes print_status fail with this message rather than print anything.
TEST_F(StatusCommandTest, MalformedAggregateIsAnError) {
  testing::write_text(tmp_.path() / "status.json", "{\"state\":");
  std::ostringstream out;
  auto printed = print_status(dir_, false, out);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().message(), "status.json is malformed");
}

// The portal comes from the saved binding state, and the heartbeat interval is 30 seconds.
TEST(BindingSettingsTest, PortalOfTheBindingUnlessOverridden) {
  testing::TempDir tmp;
  StateDir dir;
  dir.path = tmp.path();
  State state;
  state.agent_id = std::string(64, 'a');
  state.name = "box";
  state.mode = "self";
  state.portal_url = "https://saved.test";
  ASSERT_TRUE(write_state(tmp.path(), state));
  EXPECT_EQ(binding_settings(false, dir).portal->base(), "https://saved.test");
  EXPECT_EQ(binding_settings(false, dir).heartbeat_interval, std::chrono::seconds(30));

  StateDir empty;
  empty.path = tmp.path() / "nothing";
  // For a folder with no state, the portal falls back to the process's portal URL.
  EXPECT_EQ(binding_settings(false, empty).portal->base(), process::portal_url());
}

}  // namespace
}  // namespace wendrel
