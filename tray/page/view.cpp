/*
 * Turns the gathered facts into a View whose texts all come from one language, then into JSON for
 * the page. build_view first decides whether the service is down. A connected or connecting status
 * is then stale and shown as offline, and that one flag reaches the state, the note, the tunnels
 * and every link row built by build_link. The service checks, the two toggles and the link limit
 * come separately from the service facts and the autostart state. view_to_json copies every View
 * and ViewLink field out under its own key.
 */
#include "tray/page/view.hpp"

#include <algorithm>
#include <array>

#include "platform/computer_name.hpp"
#include "runtime/binding_files.hpp"
#include "support/text.hpp"
#include "tray/page/texts.hpp"

namespace wendrel::page {
namespace {

using tray::StatusModel;
using tray::TrayState;

constexpr std::string_view kDash = "\xe2\x80\x94";        // U+2014
constexpr std::string_view kDotSeparator = " \xc2\xb7 ";  // space, U+00B7, space

// Returns an owned copy of the looked-up text, so callers such as filled and the toggle details
// can change it in place.
std::string text(int language, std::string_view key) {
  return std::string(page_text(language, key));
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that itself contains `from` is not
  // replaced again; when `from` equals `to`, each occurrence is stepped over once.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The text of `key` with every "{0}" replaced by `a`, then every "{1}" by `b`.
std::string filled(int language, std::string_view key, std::string_view a,
                   std::string_view b = "{1}") {
  std::string s = text(language, key);
  replace_all(s, "{0}", a);
  // With the default `b`, "{1}" is replaced by itself, so a key used with one argument keeps any
  // "{1}" as written.
  replace_all(s, "{1}", b);
  return s;
}

// Gives the suffix of the "state." text keys and the value of the view's and rows' state fields;
// any value not listed falls to "offline".
std::string_view state_name(TrayState state) {
  switch (state) {
    case TrayState::Connected:
      return "connected";
    case TrayState::Connecting:
      return "connecting";
    case TrayState::NotEnrolled:
      return "not-enrolled";
    case TrayState::Revoked:
      return "revoked";
    case TrayState::Offline:
    default:
      return "offline";
  }
}

// A status file that still says connected or connecting while no service serves it.
bool stale(const StatusModel& status, bool service_down) {
  // Only the two live states are overridden, so revoked, not-enrolled and offline pass through
  // effective_state unchanged.
  return service_down &&
         (status.state == TrayState::Connected || status.state == TrayState::Connecting);
}

// For example Connected with the service stopped gives Offline, while Revoked with the service
// stopped stays Revoked.
TrayState effective_state(const StatusModel& status, bool service_down) {
  return stale(status, service_down) ? TrayState::Offline : status.state;
}

std::string or_dash(std::string_view value) {
  return value.empty() ? std::string(kDash) : std::string(value);
}

// An empty id becomes the dash before short_agent_id sees it.
std::string short_id_or_dash(std::string_view agent_id) {
  return agent_id.empty() ? std::string(kDash) : tray::short_agent_id(agent_id);
}

std::string last_contact_text(int language, std::string_view heartbeat, std::int64_t now) {
  // An empty heartbeat is passed to ago_text as no time without being parsed.
  const auto time = heartbeat.empty() ? std::nullopt : tray::parse_rfc3339(heartbeat);
  return tray::ago_text(language, time, now);
}

std::vector<tray::Tunnel> shown_tunnels(const StatusModel& status, bool is_stale) {
  std::vector<tray::Tunnel> tunnels;
  // A stale status shows no tunnels at all; otherwise each tunnel is copied with its start time
  // shortened by short_time.
  if (is_stale) return tunnels;
  for (const auto& tunnel : status.active_tunnels) {
    tunnels.push_back({tunnel.user, tunnel.target, tray::short_time(tunnel.since)});
  }
  return tunnels;
}

std::string tunnels_text(int language, const std::vector<tray::Tunnel>& tunnels) {
  // No tunnels give the "tunnels.none" text, otherwise the bare count, such as "3" for three
  // tunnels.
  return tunnels.empty() ? text(language, "tunnels.none") : std::to_string(tunnels.size());
}

// Each link gets the same service_down as the main view, so with the service down every connected
// or connecting link shows offline together.
ViewLink build_link(const StatusModel& link, int language, std::int64_t now, bool service_down) {
  const bool is_stale = stale(link, service_down);
  ViewLink row;
  row.agent_id = link.agent_id;
  row.agent_id_short = short_id_or_dash(link.agent_id);
  row.name = or_dash(link.name);
  // A label of only white space counts as none; the database id filled into "link.db" comes next,
  // and the dash only when both are missing.
  if (const auto label = trim_white_space(link.database_label); !label.empty()) {
    row.database = std::string(label);
  } else if (link.database_id) {
    row.database = filled(language, "link.db", std::to_string(*link.database_id));
  } else {
    row.database = std::string(kDash);
  }
  row.mode_text = tray::mode_label(language, link.mode);
  // The shown state uses the effective state, while `revoked` below reads the status file's own
  // state; they agree for revoked links because stale never touches Revoked.
  row.state = std::string(state_name(effective_state(link, service_down)));
  row.state_text = text(language, "state." + row.state);
  row.revoked = link.state == TrayState::Revoked;
  // relay_line is set only here; a stale, revoked or relay-less link leaves it empty and shows the
  // "relay.none" text as its relay.
  if (!is_stale && !row.revoked && !link.relay.empty()) {
    const std::string host = tray::relay_host(link.relay);
    row.relay = host;
    row.relay_line = filled(language, "link.relay", name_in_text(host));
  } else {
    row.relay = text(language, "relay.none");
  }
  // The summary is the "link.computer" text with the name, then the separator and the mode text,
  // then the separator and the state text.
  row.summary = filled(language, "link.computer", name_in_text(row.name));
  row.summary.append(kDotSeparator).append(row.mode_text);
  row.summary.append(kDotSeparator).append(row.state_text);
  row.last_contact = last_contact_text(language, link.last_heartbeat, now);
  row.tunnels = shown_tunnels(link, is_stale);
  row.tunnels_text = tunnels_text(language, row.tunnels);
  // Both removal texts name the database as shown, which is the dash when neither label nor id is
  // known.
  row.remove_confirm = filled(language, "link.remove.confirm", name_in_text(row.database));
  row.remove_signin = filled(language, "link.remove.signin", name_in_text(row.database));
  return row;
}

// Only A to Z are changed, so the bytes of multibyte UTF-8 text are left as they are.
std::string lowered_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The account as the checks show it: without an "NT AUTHORITY\" in front.
std::string shown_account(std::string_view account) {
  // The prefix is matched without regard to ASCII case, so "nt authority\LocalService" also gives
  // "LocalService"; any other domain, such as ".\name", is kept whole.
  const std::string_view trimmed = trim_white_space(account);
  if (const auto slash = trimmed.find('\\');
      slash != std::string_view::npos &&
      equal_ignoring_ascii_case(trimmed.substr(0, slash), "NT AUTHORITY")) {
    return std::string(trimmed.substr(slash + 1));
  }
  return std::string(trimmed);
}

// Whether the service runs under one of the system's service accounts, which need nobody to
// sign in.
bool is_service_account(std::string_view account) {
  // Compared trimmed and lowered, so " LocalSystem " and ".\LocalSystem" both match "localsystem".
  std::string key = lowered_ascii(trim_white_space(account));
  if (key.starts_with(".\\")) key.erase(0, 2);
  static constexpr std::array<std::string_view, 6> kAccounts = {"localsystem",
                                                                "nt authority\\system",
                                                                "nt authority\\localservice",
                                                                "nt authority\\local service",
                                                                "nt authority\\networkservice",
                                                                "nt authority\\network service"};
  // Any account under "nt service\" also counts, whatever follows the backslash.
  return std::find(kAccounts.begin(), kAccounts.end(), key) != kAccounts.end() ||
         key.starts_with("nt service\\");
}

// The title is looked up from `title_key`; status, detail and fix are taken as given.
CheckRow row(int language, std::string_view id, std::string_view title_key, std::string status,
             std::string detail, std::optional<std::string> fix) {
  return CheckRow{std::string(id), std::move(status), text(language, title_key), std::move(detail),
                  std::move(fix)};
}

std::vector<CheckRow> build_checks(const ServiceFacts& service, int language) {
  std::vector<CheckRow> rows;
  // When the service could not be queried, all three checks are unknown, with the same detail and
  // no button.
  if (const auto* failed = std::get_if<ServiceFailed>(&service)) {
    const std::string detail = filled(language, "svc.unknown", failed->error);
    rows.push_back(row(language, "service", "svc.service", "unknown", detail, std::nullopt));
    rows.push_back(row(language, "auto", "svc.auto", "unknown", detail, std::nullopt));
    rows.push_back(row(language, "nologin", "svc.nologin", "unknown", detail, std::nullopt));
  } else if (std::holds_alternative<ServiceMissing>(service)) {
    const std::string missing = text(language, "svc.service.missing");
    rows.push_back(row(language, "service", "svc.service", "bad", missing, "install"));
    rows.push_back(row(language, "auto", "svc.auto", "bad", missing, "install"));
    rows.push_back(row(language, "nologin", "svc.nologin", "bad",
                       text(language, "svc.nologin.missing"), "install"));
  } else {
    const auto& found = std::get<ServiceFound>(service);
    const std::string account = name_in_text(shown_account(found.account));
    const bool running = found.state == ServiceRunState::Running;
    static constexpr std::array<std::string_view, 4> kStateWords = {"svc.running", "svc.stopped",
                                                                    "svc.pending", "svc.paused"};
    // Indexed by the run state's numeric value, so the four keys must stay in ServiceRunState's
    // declaration order.
    const std::string word = text(language, kStateWords[static_cast<std::size_t>(found.state)]);
    std::optional<std::string> service_fix;
    // A service that is not running offers start, unless it is disabled and so cannot be started
    // as it is; then it offers install.
    if (!running) service_fix = found.start == ServiceStart::Disabled ? "install" : "start";
    rows.push_back(row(language, "service", "svc.service", running ? "ok" : "bad",
                       filled(language, "svc.service.ok", word, account), service_fix));

    // Indexed by ServiceStart's numeric value in the same way, so this order must match that
    // enum's declaration.
    static constexpr std::array<std::string_view, 4> kStartKeys = {
        "svc.auto.ok", "svc.auto.delayed", "svc.auto.manual", "svc.auto.disabled"};
    const bool automatic =
        found.start == ServiceStart::Auto || found.start == ServiceStart::Delayed;
    rows.push_back(row(language, "auto", "svc.auto", automatic ? "ok" : "bad",
                       text(language, kStartKeys[static_cast<std::size_t>(found.start)]),
                       automatic ? std::nullopt : std::optional<std::string>("install")));

    // A normal user's account fails first; a service account still fails while the service does
    // not start by itself, and only both together give ok.
    if (!is_service_account(found.account)) {
      rows.push_back(row(language, "nologin", "svc.nologin", "bad",
                         filled(language, "svc.nologin.user", account), "install"));
    } else if (!automatic) {
      rows.push_back(row(language, "nologin", "svc.nologin", "bad",
                         text(language, "svc.nologin.manual"), "install"));
    } else {
      rows.push_back(row(language, "nologin", "svc.nologin", "ok",
                         filled(language, "svc.nologin.ok", account), std::nullopt));
    }
  }
  // One button per action: a later row loses an action an earlier row already offers.
  std::vector<std::string> offered;
  // For example, a stopped and disabled service has install on all three rows, and only the
  // service row keeps it; a running service set to manual start offers install on auto and
  // nologin, and only auto keeps it.
  for (auto& check : rows) {
    if (!check.fix) continue;
    if (std::find(offered.begin(), offered.end(), *check.fix) != offered.end()) {
      check.fix.reset();
    } else {
      offered.push_back(*check.fix);
    }
  }
  return rows;
}

// A per-user entry wins; a machine-wide entry counts only when not disabled, and a disabled one
// shows as declined with the toggle off.
Toggle autostart_toggle(const tray::AutostartState& state, int language) {
  Toggle toggle;
  toggle.title = text(language, "tray.title");
  if (state.user) {
    toggle.on = true;
    toggle.detail = text(language, "tray.user");
  } else if (state.machine && !state.disabled) {
    toggle.on = true;
    toggle.detail = text(language, "tray.machine");
  } else if (state.machine) {
    toggle.detail = text(language, "tray.declined");
  } else {
    toggle.detail = text(language, "tray.off");
  }
  return toggle;
}

Toggle logging_toggle(const Facts& facts, int language) {
  Toggle toggle;
  toggle.title = text(language, "svc.logging");
  toggle.on = facts.logging;
  const auto* found = std::get_if<ServiceFound>(&facts.service);
  // Only a running service unlocks the switch; a failed query, a missing service or one that is
  // not running locks it.
  toggle.locked = found == nullptr || found->state != ServiceRunState::Running;
  toggle.detail = text(language, facts.logging ? "svc.logging.on" : "svc.logging.off");
  if (toggle.locked) {
    // Says what the service's check offers: Fix where it cannot be started as it is.
    const bool to_install = std::holds_alternative<ServiceMissing>(facts.service) ||
                            (found != nullptr && found->start == ServiceStart::Disabled);
    // For example, a stopped service that is not disabled gets the "svc.logging.needs" text, and a
    // missing or disabled one gets "svc.logging.install".
    toggle.detail.append(" ").append(
        text(language, to_install ? "svc.logging.install" : "svc.logging.needs"));
  }
  return toggle;
}

std::string svc_state(const ServiceFacts& service) {
  if (std::holds_alternative<ServiceMissing>(service)) return "missing";
  if (std::holds_alternative<ServiceFailed>(service)) return "unknown";
  switch (std::get<ServiceFound>(service).state) {
    case ServiceRunState::Running:
      return "running";
    case ServiceRunState::Stopped:
      return "stopped";
    // Pending, paused and any other run state all report "pending".
    default:
      return "pending";
  }
}

Json tunnels_json(const std::vector<tray::Tunnel>& tunnels) {
  Json out = Json::array();
  for (const auto& t : tunnels)
    out.push_back({{"user", t.user}, {"target", t.target}, {"since", t.since}});
  return out;
}

Json toggle_json(const Toggle& t) {
  return {{"on", t.on}, {"locked", t.locked}, {"title", t.title}, {"detail", t.detail}};
}

}  // namespace

// Reads the computer's name, empty when unknown, and its network choices afresh on each call.
ViewEnvironment view_environment() {
  ViewEnvironment env;
  env.hostname = platform::computer_name().value_or("");
  env.networks = tray::network_choices();
  return env;
}

View build_view(const Facts& facts, int language, std::int64_t now, const ViewEnvironment& env) {
  // Only a missing service, or one found but not running, counts as down; a failed query does not,
  // so the status file is then shown as it is.
  const bool service_down =
      std::holds_alternative<ServiceMissing>(facts.service) ||
      (std::holds_alternative<ServiceFound>(facts.service) &&
       std::get<ServiceFound>(facts.service).state != ServiceRunState::Running);
  const StatusModel& model = facts.model;
  const TrayState state = effective_state(model, service_down);

  View view;
  view.state = std::string(state_name(state));
  view.state_text = text(language, "state." + view.state);
  // An offline state while the service is down gets the stopped note instead of the state's own;
  // for example Connected with a stopped service shows state "offline" and the "note.stopped"
  // text.
  if (service_down && state == TrayState::Offline) {
    view.note = text(language, "note.stopped");
  } else {
    view.note = text(language, "note." + view.state);
  }
  // With links, linked means at least one is not revoked; without links it follows the raw main
  // state, true for connected, connecting and offline and false for not-enrolled and revoked.
  if (!facts.links.empty()) {
    view.linked = std::any_of(facts.links.begin(), facts.links.end(),
                              [](const StatusModel& l) { return l.state != TrayState::Revoked; });
  } else {
    view.linked = model.state == TrayState::Connected || model.state == TrayState::Connecting ||
                  model.state == TrayState::Offline;
  }
  view.name = or_dash(model.name);
  view.agent_id = model.agent_id;
  view.agent_id_short = short_id_or_dash(model.agent_id);
  view.mode_text = tray::mode_label(language, model.mode);
  view.portal = tray::checked_portal_url(model.portal);
  if (view.portal.starts_with("https://")) view.portal.erase(0, 8);
  // An unlinked computer shows the dash instead of any heartbeat.
  view.last_contact =
      view.linked ? last_contact_text(language, model.last_heartbeat, now) : std::string(kDash);
  view.tunnels = shown_tunnels(model, stale(model, service_down));
  view.tunnels_text = tunnels_text(language, view.tunnels);
  view.checks = build_checks(facts.service, language);
  view.autostart = autostart_toggle(facts.autostart, language);
  view.logging = logging_toggle(facts, language);
  view.version_text = filled(language, "footer.version", kAgentVersion);
  view.account_note = filled(language, "link.account.note", text(language, "mode.self"));
  // Revoked links don't count toward the limit: with 8 links of which 1 is revoked, live is 7 and
  // one more may be added.
  std::size_t live = 0;
  for (const auto& link : facts.links) {
    view.links.push_back(build_link(link, language, now, service_down));
    if (link.state != TrayState::Revoked) ++live;
  }
  view.can_add = live < kMaxLinks;
  view.add_limit = filled(language, "link.add.limit", std::to_string(kMaxLinks));
  view.hostname = env.hostname;
  view.networks = env.networks;
  view.svc_state = svc_state(facts.service);
  return view;
}

// Gathers the environment on every call; the four-argument form lets callers pass one they already
// have.
View build_view(const Facts& facts, int language, std::int64_t now) {
  return build_view(facts, language, now, view_environment());
}

// Each optional fix becomes its string, or JSON null when there is no button.
Json view_to_json(const View& view) {
  Json checks = Json::array();
  for (const auto& c : view.checks) {
    checks.push_back({{"id", c.id},
                      {"status", c.status},
                      {"title", c.title},
                      {"detail", c.detail},
                      {"fix", c.fix ? Json(*c.fix) : Json(nullptr)}});
  }
  Json links = Json::array();
  for (const auto& l : view.links) {
    links.push_back({{"agent_id", l.agent_id},
                     {"agent_id_short", l.agent_id_short},
                     {"name", l.name},
                     {"database", l.database},
                     {"mode_text", l.mode_text},
                     {"state", l.state},
                     {"state_text", l.state_text},
                     {"relay", l.relay},
                     {"summary", l.summary},
                     {"relay_line", l.relay_line},
                     {"last_contact", l.last_contact},
                     {"tunnels", tunnels_json(l.tunnels)},
                     {"tunnels_text", l.tunnels_text},
                     {"revoked", l.revoked},
                     {"remove_confirm", l.remove_confirm},
                     {"remove_signin", l.remove_signin}});
  }
  Json networks = Json::array();
  for (const auto& n : view.networks) {
    networks.push_back({{"cidr", n.cidr}, {"label", n.label}, {"preselected", n.preselected}});
  }
  return Json{{"state", view.state},
              {"state_text", view.state_text},
              {"note", view.note},
              {"linked", view.linked},
              {"name", view.name},
              {"agent_id", view.agent_id},
              {"agent_id_short", view.agent_id_short},
              {"mode_text", view.mode_text},
              {"portal", view.portal},
              {"last_contact", view.last_contact},
              {"tunnels", tunnels_json(view.tunnels)},
              {"tunnels_text", view.tunnels_text},
              {"checks", std::move(checks)},
              {"autostart", toggle_json(view.autostart)},
              {"logging", toggle_json(view.logging)},
              {"version_text", view.version_text},
              {"account_note", view.account_note},
              {"links", std::move(links)},
              {"can_add", view.can_add},
              {"add_limit", view.add_limit},
              {"hostname", view.hostname},
              {"networks", std::move(networks)},
              {"svc_state", view.svc_state}};
}

}  // namespace wendrel::page
