/*
 * Checks that build_view turns Facts (the service query outcome, the tray's own status model, the
 * linked computers' models, and the autostart and logging settings), together with a language, a
 * current time and a host environment, into the page's view, which view_to_json then serialises.
 * The helpers build the inputs: status fills a StatusModel with fixed values, facts_with joins a
 * service, a model and links, and build runs both functions at time 1000 with kEnv. Expected texts
 * come from page_text through T and F, so the tests check which keys the view chooses and what it
 * fills into them, not the wording.
 */
#include "tray/page/view.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testing/scoped_env.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

using tray::StatusModel;
using tray::TrayState;

// Language index handed to page_text; TextsComeInTheWindowsLanguage passes 1 instead and compares
// against page_text for 1.
constexpr int kEnglish = 0;
// The placeholder the view puts where a value is absent, for example name, agent_id_short and
// last_contact when nothing is linked.
const std::string kDash = "\xe2\x80\x94";
// Separator, with a blank on each side, between the parts of a link's summary and of a network
// label.
const std::string kDot = " \xc2\xb7 ";
// A 64-character agent id; the tests compare its short form against tray::short_agent_id rather
// than a literal, so the shortening rule lives in one place.
const std::string kId = std::string(64, 'a');

// Copies the text so that expectations follow the text tables and not fixed English strings.
std::string T(std::string_view key, int language = kEnglish) {
  return std::string(page_text(language, key));
}

// A name as the view puts it into a sentence: isolated from the words around it.
std::string N(std::string_view name) {
  return "\u2068" + std::string(name) + "\u2069";
}

// Replaces every "{0}" with a first, then every "{1}" with b, so an a that itself contains "{1}"
// would be filled with b too. The default b of "{1}" leaves that placeholder as it stands. Because
// language comes after b, a caller that wants another language must pass "{1}" explicitly.
std::string F(std::string_view key, std::string_view a, std::string_view b = "{1}",
              int language = kEnglish) {
  std::string s = T(key, language);
  // The search resumes after the inserted text, so an a containing "{0}" is not replaced again and
  // the loop cannot run forever.
  for (auto at = s.find("{0}"); at != std::string::npos; at = s.find("{0}", at + a.size())) {
    s.replace(at, 3, a);
  }
  for (auto at = s.find("{1}"); at != std::string::npos; at = s.find("{1}", at + b.size())) {
    s.replace(at, 3, b);
  }
  return s;
}

// Fills every field the view reads. Tests change single fields from here; the view shows the relay
// as "relay.example:8443" and the portal as "portal.example", which means it drops the scheme and
// the path.
StatusModel status(TrayState state, std::string name = "desk") {
  StatusModel m;
  m.state = state;
  m.name = std::move(name);
  m.agent_id = kId;
  m.mode = "self";
  m.portal = "https://portal.example";
  m.database_label = "Sales";
  m.relay = "https://relay.example:8443/path";
  // One tunnel given as user, target and start time, which the view reports with the time passed
  // through tray::short_time.
  m.active_tunnels = {{"ann", "127.0.0.1:22", "2026-12-16T21:05:09Z"}};
  return m;
}

// Autostart and logging keep their Facts defaults; the tests that depend on them set them
// afterwards.
Facts facts_with(ServiceFacts service, StatusModel model, std::vector<StatusModel> links) {
  Facts f;
  f.service = std::move(service);
  f.model = std::move(model);
  f.links = std::move(links);
  return f;
}

// Both services run under LocalService with automatic start and differ only in run state, so every
// difference between the two views comes from the run state.
const ServiceFacts kRunning =
    ServiceFound{"NT AUTHORITY\\LocalService", ServiceRunState::Running, ServiceStart::Auto};
const ServiceFacts kStopped =
    ServiceFound{"NT AUTHORITY\\LocalService", ServiceRunState::Stopped, ServiceStart::Auto};

// The host name and one network; the view copies them into hostname and networks unchanged.
const ViewEnvironment kEnv{"WORKSTATION-7",
                           {{"192.168.1.0/24", "192.168.1.0/24" + kDot + "eth0", true}}};

// Time 1000 is the "now" the view measures last contact against, and the same number is passed to
// ago_text in the expectations.
Json build(const Facts& facts, int language = kEnglish) {
  return view_to_json(build_view(facts, language, 1000, kEnv));
}

// One linked computer, service running: the whole view, member by member.
TEST(ViewBuilder, BuildsTheWholeView) {
  StatusModel link = status(TrayState::Connected);
  // A heartbeat at second 0, so last_contact is ago_text for 0 against now 1000.
  link.last_heartbeat = "1970-01-01T00:00:00Z";
  Facts facts = facts_with(kRunning, link, {link});
  // The combination AutostartSwitch maps to on with the tray.user detail, as the expectation below
  // shows.
  facts.autostart = {false, true, false};
  facts.logging = true;
  const std::string self = tray::mode_label(kEnglish, "self");
  const std::string ago = tray::ago_text(kEnglish, 0, 1000);
  const Json tunnels = Json::array({{{"user", "ann"},
                                     {"target", "127.0.0.1:22"},
                                     {"since", tray::short_time("2026-12-16T21:05:09Z")}}});
  // Notable derived values: the portal without its scheme, the relay reduced to host and port,
  // tunnels_text as the count "1", three ok checks with no fix, and can_add true because one link
  // is under the limit of 8 that add_limit names.
  const Json expected = {
      {"state", "connected"},
      {"state_text", T("state.connected")},
      {"note", T("note.connected")},
      {"linked", true},
      {"name", "desk"},
      {"agent_id", kId},
      {"agent_id_short", tray::short_agent_id(kId)},
      {"mode_text", self},
      {"portal", "portal.example"},
      {"last_contact", ago},
      {"tunnels", tunnels},
      {"tunnels_text", "1"},
      {"checks", Json::array({{{"id", "service"},
                               {"status", "ok"},
                               {"title", T("svc.service")},
                               {"detail", F("svc.service.ok", T("svc.running"), N("LocalService"))},
                               {"fix", nullptr}},
                              {{"id", "auto"},
                               {"status", "ok"},
                               {"title", T("svc.auto")},
                               {"detail", T("svc.auto.ok")},
                               {"fix", nullptr}},
                              {{"id", "nologin"},
                               {"status", "ok"},
                               {"title", T("svc.nologin")},
                               {"detail", F("svc.nologin.ok", N("LocalService"))},
                               {"fix", nullptr}}})},
      {"autostart",
       {{"on", true}, {"locked", false}, {"title", T("tray.title")}, {"detail", T("tray.user")}}},
      {"logging",
       {{"on", true},
        {"locked", false},
        {"title", T("svc.logging")},
        {"detail", T("svc.logging.on")}}},
      {"version_text", F("footer.version", "0.1.21")},
      {"account_note", F("link.account.note", T("mode.self"))},
      {"links", Json::array({{{"agent_id", kId},
                              {"agent_id_short", tray::short_agent_id(kId)},
                              {"name", "desk"},
                              {"database", "Sales"},
                              {"mode_text", self},
                              {"state", "connected"},
                              {"state_text", T("state.connected")},
                              {"relay", "relay.example:8443"},
                              {"summary", F("link.computer", N("desk")) + kDot + self + kDot +
                                              T("state.connected")},
                              {"relay_line", F("link.relay", N("relay.example:8443"))},
                              {"last_contact", ago},
                              {"tunnels", tunnels},
                              {"tunnels_text", "1"},
                              {"revoked", false},
                              {"remove_confirm", F("link.remove.confirm", N("Sales"))},
                              {"remove_signin", F("link.remove.signin", N("Sales"))}}})},
      {"can_add", true},
      {"add_limit", F("link.add.limit", "8")},
      {"hostname", "WORKSTATION-7"},
      {"networks", Json::array({{{"cidr", "192.168.1.0/24"},
                                 {"label", "192.168.1.0/24" + kDot + "eth0"},
                                 {"preselected", true}}})},
      {"svc_state", "running"},
  };
  const Json view = build(facts);
  // The dump with an indent of 2 is printed only on failure, so the two objects can be compared by
  // eye.
  EXPECT_EQ(view, expected) << view.dump(2);
  // Members are written in ascending order of their keys.
  const std::string text = view.dump();
  // Compares where the keys occur in the compact text, since equality of the values alone says
  // nothing about their order.
  EXPECT_LT(text.find("\"account_note\""), text.find("\"add_limit\""));
  EXPECT_LT(text.find("\"add_limit\""), text.find("\"agent_id\""));
  EXPECT_LT(text.find("\"tunnels_text\""), text.find("\"version_text\""));
  // Equal facts, language and time give equal values.
  EXPECT_EQ(build(facts), view);
}

// A stopped or missing service leaves status files that still say connected: they show offline.
TEST(ViewBuilder, StaleStatusesShowOffline) {
  const StatusModel link = status(TrayState::Connected);
  // A stopped service overrides the connected status: the state becomes offline, the tunnels are
  // emptied, the relay falls back to relay.none with an empty relay_line, and logging is locked.
  const Json stopped = build(facts_with(kStopped, link, {link}));
  EXPECT_EQ(stopped["state"], "offline");
  EXPECT_EQ(stopped["note"], T("note.stopped"));
  EXPECT_EQ(stopped["tunnels"], Json::array());
  EXPECT_EQ(stopped["tunnels_text"], T("tunnels.none"));
  EXPECT_EQ(stopped["links"][0]["state"], "offline");
  EXPECT_EQ(stopped["links"][0]["relay"], T("relay.none"));
  EXPECT_EQ(stopped["links"][0]["relay_line"], "");
  EXPECT_EQ(stopped["links"][0]["tunnels"], Json::array());
  EXPECT_EQ(stopped["links"][0]["revoked"], false);
  EXPECT_EQ(stopped["svc_state"], "stopped");
  EXPECT_EQ(stopped["logging"]["locked"], true);
  // A locked logging switch joins the off text and the reason with a single blank.
  EXPECT_EQ(stopped["logging"]["detail"], T("svc.logging.off") + " " + T("svc.logging.needs"));

  // The locked switch names the action the service's check offers: Start, or Fix where the
  // service cannot be started as it is.
  struct Locked {
    // The service outcome, the text key expected after svc.logging.off, and the fix expected on
    // the service row.
    ServiceFacts service;
    const char* needs;
    const char* fix;
  };
  const std::string account = "NT AUTHORITY\\LocalService";
  // A stopped or pending service, even one with manual start, needs start; a missing service or
  // one with disabled start needs install.
  const Locked locked[] = {
      {kStopped, "svc.logging.needs", "start"},
      {ServiceFound{account, ServiceRunState::Pending, ServiceStart::Manual}, "svc.logging.needs",
       "start"},
      {ServiceMissing{}, "svc.logging.install", "install"},
      {ServiceFound{account, ServiceRunState::Stopped, ServiceStart::Disabled},
       "svc.logging.install", "install"},
  };
  for (const Locked& l : locked) {
    const Json view = build(facts_with(l.service, link, {link}));
    EXPECT_EQ(view["logging"]["detail"], T("svc.logging.off") + " " + T(l.needs)) << l.needs;
    EXPECT_EQ(view["checks"][0]["fix"], l.fix) << l.needs;
  }

  // A failed query is not taken as a stopped service.
  const Json failed = build(facts_with(ServiceFailed{"boom"}, link, {link}));
  EXPECT_EQ(failed["state"], "connected");
  EXPECT_EQ(failed["note"], T("note.connected"));
  EXPECT_EQ(failed["tunnels_text"], "1");
  EXPECT_EQ(failed["svc_state"], "unknown");
  EXPECT_EQ(failed["logging"]["locked"], true);
  for (const auto& check : failed["checks"]) {
    EXPECT_EQ(check["status"], "unknown");
    EXPECT_EQ(check["detail"], F("svc.unknown", "boom"));
    EXPECT_EQ(check["fix"], nullptr);
  }

  // Connecting and revoked keep their own notes only while the service runs.
  const StatusModel connecting = status(TrayState::Connecting);
  // Connecting gives way to the stopped note once the service stops, but revoked keeps its own
  // note even then.
  EXPECT_EQ(build(facts_with(kRunning, connecting, {connecting}))["note"], T("note.connecting"));
  EXPECT_EQ(build(facts_with(kStopped, connecting, {connecting}))["note"], T("note.stopped"));
  const StatusModel revoked = status(TrayState::Revoked);
  EXPECT_EQ(build(facts_with(kStopped, revoked, {revoked}))["note"], T("note.revoked"));
  const StatusModel offline = status(TrayState::Offline);
  EXPECT_EQ(build(facts_with(kRunning, offline, {offline}))["note"], T("note.offline"));
}

TEST(ViewBuilder, NothingLinkedWithoutService) {
  // A default model: empty name and agent id. The name, short id and last contact show the dash,
  // while agent_id stays an empty string.
  StatusModel model;
  model.state = TrayState::NotEnrolled;
  const Json view = build(facts_with(ServiceMissing{}, model, {}));
  EXPECT_EQ(view["linked"], false);
  EXPECT_EQ(view["last_contact"], kDash);
  EXPECT_EQ(view["name"], kDash);
  EXPECT_EQ(view["agent_id"], "");
  EXPECT_EQ(view["agent_id_short"], kDash);
  EXPECT_EQ(view["mode_text"], tray::mode_label(kEnglish, ""));
  EXPECT_EQ(view["note"], T("note.not-enrolled"));
  EXPECT_EQ(view["svc_state"], "missing");
  EXPECT_EQ(view["links"], Json::array());
  // Both the service row and the auto row say svc.service.missing, since with no service there is
  // no start type to judge; nologin has its own text.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"service", T("svc.service.missing")},
      {"auto", T("svc.service.missing")},
      {"nologin", T("svc.nologin.missing")}};
  ASSERT_EQ(view["checks"].size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(view["checks"][i]["id"], rows[i].first);
    EXPECT_EQ(view["checks"][i]["status"], "bad");
    EXPECT_EQ(view["checks"][i]["detail"], rows[i].second);
    // One install button, on the first row.
    EXPECT_EQ(view["checks"][i]["fix"], i == 0 ? Json("install") : Json(nullptr));
  }
}

TEST(ViewBuilder, ServiceChecksFollowStateStartAndAccount) {
  // One service configuration and the expected status, fix and detail of each of the three check
  // rows.
  struct Case {
    std::string what;
    ServiceFound service;
    // status and fix of the rows service, auto, nologin; the nologin detail
    std::vector<std::pair<std::string, Json>> rows;
    std::string nologin_detail;
    std::string service_detail;
  };
  // The cases show the rules. The service row is ok only while running, otherwise it offers start,
  // or install when start is disabled. The auto row is ok for automatic and delayed start. The
  // nologin row names a user account with the user text, and otherwise gives the manual text when
  // start isn't automatic. At most one row carries install. Account names are trimmed and lose an
  // "NT AUTHORITY\" prefix in any case: "  nt authority\network service " becomes "network
  // service", while "NT Service\Wendrel" stays whole.
  const std::vector<Case> cases = {
      {"stopped, disabled, local service",
       {"NT AUTHORITY\\LocalService", ServiceRunState::Stopped, ServiceStart::Disabled},
       {{"bad", "install"}, {"bad", nullptr}, {"bad", nullptr}},
       T("svc.nologin.manual"),
       F("svc.service.ok", T("svc.stopped"), N("LocalService"))},
      {"running, manual, local user",
       {".\\alice", ServiceRunState::Running, ServiceStart::Manual},
       {{"ok", nullptr}, {"bad", "install"}, {"bad", nullptr}},
       F("svc.nologin.user", N(".\\alice")),
       F("svc.service.ok", T("svc.running"), N(".\\alice"))},
      {"running, automatic, virtual account in any case",
       {"NT Service\\Wendrel", ServiceRunState::Running, ServiceStart::Auto},
       {{"ok", nullptr}, {"ok", nullptr}, {"ok", nullptr}},
       F("svc.nologin.ok", N("NT Service\\Wendrel")),
       F("svc.service.ok", T("svc.running"), N("NT Service\\Wendrel"))},
      {"stopped, delayed, local system",
       {"LocalSystem", ServiceRunState::Stopped, ServiceStart::Delayed},
       {{"bad", "start"}, {"ok", nullptr}, {"ok", nullptr}},
       F("svc.nologin.ok", N("LocalSystem")),
       F("svc.service.ok", T("svc.stopped"), N("LocalSystem"))},
      {"paused, network service written in lower case with blanks",
       {"  nt authority\\network service ", ServiceRunState::Paused, ServiceStart::Auto},
       {{"bad", "start"}, {"ok", nullptr}, {"ok", nullptr}},
       F("svc.nologin.ok", N("network service")),
       F("svc.service.ok", T("svc.paused"), N("network service"))},
      {"pending, manual, system account",
       {"NT AUTHORITY\\SYSTEM", ServiceRunState::Pending, ServiceStart::Manual},
       {{"bad", "start"}, {"bad", "install"}, {"bad", nullptr}},
       T("svc.nologin.manual"),
       F("svc.service.ok", T("svc.pending"), N("SYSTEM"))},
      {"running, automatic, domain user",
       {"CORP\\bob", ServiceRunState::Running, ServiceStart::Auto},
       {{"ok", nullptr}, {"ok", nullptr}, {"bad", "install"}},
       F("svc.nologin.user", N("CORP\\bob")),
       F("svc.service.ok", T("svc.running"), N("CORP\\bob"))},
  };
  for (const auto& c : cases) {
    // No links, so only the service and the model decide the checks.
    const Json view = build(facts_with(c.service, status(TrayState::Connected), {}));
    const Json& checks = view["checks"];
    ASSERT_EQ(checks.size(), 3u) << c.what;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(checks[i]["status"], c.rows[i].first) << c.what << " row " << i;
      EXPECT_EQ(checks[i]["fix"], c.rows[i].second) << c.what << " row " << i;
    }
    EXPECT_EQ(checks[0]["detail"], c.service_detail) << c.what;
    EXPECT_EQ(checks[2]["detail"], c.nologin_detail) << c.what;
  }
}

TEST(ViewBuilder, LinksCountRevokedApartAndNameTheirDatabase) {
  // Names pc0, pc1, and so on, with agent ids that differ only in their last character; '0' + i is
  // a digit for the i from 0 to 9 used here.
  auto link = [](TrayState state, int i) {
    StatusModel m = status(state, "pc" + std::to_string(i));
    m.agent_id = std::string(63, 'b') + static_cast<char>('0' + i);
    return m;
  };
  std::vector<StatusModel> eight;
  for (int i = 0; i < 8; ++i)
    eight.push_back(link(TrayState::Connected, i));
  // Eight bindings reach the limit, so adding is refused.
  EXPECT_EQ(build(facts_with(kRunning, status(TrayState::Connected), eight))["can_add"], false);

  std::vector<StatusModel> seven_and_three;
  for (int i = 0; i < 7; ++i)
    seven_and_three.push_back(link(TrayState::Offline, i));
  for (int i = 7; i < 10; ++i)
    seven_and_three.push_back(link(TrayState::Revoked, i));
  // Seven offline and three revoked give can_add true, so revoked bindings are not counted against
  // the 8, yet all ten are still listed.
  const Json mixed = build(facts_with(kRunning, status(TrayState::Offline), seven_and_three));
  EXPECT_EQ(mixed["can_add"], true);
  EXPECT_EQ(mixed["links"].size(), 10u);
  EXPECT_EQ(mixed["links"][9]["revoked"], true);
  EXPECT_EQ(mixed["links"][9]["relay"], T("relay.none"));
  EXPECT_EQ(mixed["links"][9]["relay_line"], "");

  std::vector<StatusModel> revoked_only = {link(TrayState::Revoked, 1),
                                           link(TrayState::Revoked, 2)};
  // With only revoked bindings the page counts as not linked and shows no last contact.
  const Json revoked = build(facts_with(kRunning, status(TrayState::Revoked), revoked_only));
  EXPECT_EQ(revoked["linked"], false);
  EXPECT_EQ(revoked["last_contact"], kDash);

  // With no bindings, the model's own state decides.
  for (auto [state, linked] :
       std::vector<std::pair<TrayState, bool>>{{TrayState::Connected, true},
                                               {TrayState::Connecting, true},
                                               {TrayState::Offline, true},
                                               {TrayState::NotEnrolled, false},
                                               {TrayState::Revoked, false}}) {
    // Connecting and offline count as linked; not enrolled and revoked do not.
    EXPECT_EQ(build(facts_with(kRunning, status(state), {}))["linked"], linked);
  }

  struct Database {
    std::string label;
    std::optional<std::uint64_t> id;
    std::string expected;
  };
  // The label is trimmed. A blank label falls back to link.db with the id, for example "  " with
  // 42 gives F("link.db", "42"), and with no id either the dash is shown. The remove texts use the
  // same value.
  for (const auto& d : std::vector<Database>{{"  Sales \n", 42, "Sales"},
                                             {"  ", 42, F("link.db", "42")},
                                             {"", std::nullopt, kDash},
                                             {"  ", std::nullopt, kDash}}) {
    StatusModel m = status(TrayState::Connected);
    m.database_label = d.label;
    m.database_id = d.id;
    m.name = "";
    const Json row = build(facts_with(kRunning, m, {m}))["links"][0];
    EXPECT_EQ(row["database"], d.expected) << d.label;
    EXPECT_EQ(row["remove_confirm"], F("link.remove.confirm", N(d.expected)));
    EXPECT_EQ(row["remove_signin"], F("link.remove.signin", N(d.expected)));
    EXPECT_EQ(row["name"], kDash);
    EXPECT_EQ(row["summary"], F("link.computer", N(kDash)) + kDot +
                                  tray::mode_label(kEnglish, "self") + kDot + T("state.connected"));
  }

  // A binding's last contact is shown whatever its state; one without an agent id shows a dash.
  StatusModel bare = status(TrayState::Revoked);
  // Revoked and without agent id or heartbeat: last_contact still comes from ago_text, here for no
  // time at all.
  bare.agent_id = "";
  bare.last_heartbeat = "";
  const Json row = build(facts_with(kRunning, status(TrayState::Connected), {bare}))["links"][0];
  EXPECT_EQ(row["agent_id_short"], kDash);
  EXPECT_EQ(row["last_contact"], tray::ago_text(kEnglish, std::nullopt, 1000));
}

TEST(ViewBuilder, AutostartSwitch) {
  struct Case {
    tray::AutostartState state;
    bool on;
    std::string key;
  };
  // From the table: the second flag alone or with the others gives on with tray.user; the first
  // alone gives on with tray.machine; the first with the third gives off with tray.declined;
  // without the first two it is off. The switch is never locked.
  for (const auto& c : std::vector<Case>{{{false, false, false}, false, "tray.off"},
                                         {{false, false, true}, false, "tray.off"},
                                         {{true, false, false}, true, "tray.machine"},
                                         {{true, false, true}, false, "tray.declined"},
                                         {{true, true, true}, true, "tray.user"},
                                         {{false, true, false}, true, "tray.user"}}) {
    Facts facts = facts_with(kRunning, status(TrayState::Connected), {});
    facts.autostart = c.state;
    const Json toggle = build(facts)["autostart"];
    EXPECT_EQ(toggle["on"], c.on) << c.key;
    EXPECT_EQ(toggle["detail"], T(c.key));
    EXPECT_EQ(toggle["locked"], false);
  }
}

TEST(ViewBuilder, PortalShownWithoutItsScheme) {
  StatusModel m = status(TrayState::Connected);
  // An https scheme is dropped and the path kept.
  m.portal = "https://kavro.example/base";
  EXPECT_EQ(build(facts_with(kRunning, m, {}))["portal"], "kavro.example/base");
  m.portal = "http://kavro.example";
  // An http portal goes through tray::checked_portal_url, and the view shows that result without
  // an https prefix.
  const std::string fallback = tray::checked_portal_url("http://kavro.example");
  EXPECT_EQ(build(facts_with(kRunning, m, {}))["portal"],
            fallback.starts_with("https://") ? fallback.substr(8) : fallback);
}

TEST(ViewBuilder, TextsComeInTheWindowsLanguage) {
  const StatusModel link = status(TrayState::Connected);
  // Language 1 reaches every text: the state, a check title and a filled link sentence.
  const Json german = build(facts_with(kRunning, link, {link}), 1);
  EXPECT_EQ(german["state_text"], T("state.connected", 1));
  EXPECT_EQ(german["checks"][1]["title"], T("svc.auto", 1));
  // "{1}" is passed only to reach the language parameter.
  EXPECT_EQ(german["links"][0]["remove_confirm"], F("link.remove.confirm", N("Sales"), "{1}", 1));
}

TEST(ViewBuilder, NamesInSentencesAreIsolatedAndShortened) {
  // A name put into a sentence is isolated, so that a right-to-left override in it cannot turn
  // the words after it around, and a long one is shortened there; the whole name stays in the
  // row's own members.
  StatusModel hostile = status(TrayState::Connected,
                               "\u202e"
                               "Bob");
  // 10000 characters: the remove texts cut it to 63 characters followed by U+2026, while database
  // keeps it whole.
  hostile.database_label = std::string(10000, 'x');
  // The relay line shows the host without scheme or trailing slash, isolated like a name.
  hostile.relay =
      "https://\u202e"
      "relay.example/";
  const Json row = build(facts_with(kRunning, hostile, {hostile}))["links"][0];
  const std::string shortened = std::string(63, 'x') + "\u2026";
  EXPECT_EQ(row["name"],
            "\u202e"
            "Bob");
  EXPECT_EQ(row["database"], hostile.database_label);
  EXPECT_EQ(row["summary"], F("link.computer", N("\u202e"
                                                 "Bob")) +
                                kDot + tray::mode_label(kEnglish, "self") + kDot +
                                T("state.connected"));
  EXPECT_EQ(row["relay_line"], F("link.relay", N("\u202e"
                                                 "relay.example")));
  EXPECT_EQ(row["remove_confirm"], F("link.remove.confirm", N(shortened)));
  EXPECT_EQ(row["remove_signin"], F("link.remove.signin", N(shortened)));
}

// The page's name field shows the system's host name, whatever the session's variables say.
TEST(ViewEnvironment, HostnameIsTheSystems) {
  // The expected name comes from uname's nodename; in each pass COMPUTERNAME is cleared and
  // HOSTNAME is either unset or "other", and neither may change the result.
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  for (const char* hostname : {static_cast<const char*>(nullptr), "other"}) {
    const wendrel::testing::ScopedEnv computername("COMPUTERNAME", nullptr);
    const wendrel::testing::ScopedEnv variable("HOSTNAME", hostname);
    EXPECT_EQ(view_environment().hostname, names.nodename);
  }
}

}  // namespace
}  // namespace wendrel::page
