/*
 * Supervises one binding as a coroutine loop. It first polls the binding folder until both the
 * agent key and the state file can be read, then starts the tunnel endpoint. From there it sleeps
 * until the next watch period or heartbeat is due, whichever comes first, and runs a tick. A tick
 * checks the home relays and the machine's addresses, rechecks or restarts the endpoint, and
 * retries an endpoint that failed to start. It then either publishes status.json or exchanges a
 * signed heartbeat, whose reply can update and save the state or revoke the agent. All of this
 * state lives in one Supervisor object that is driven only from its own coroutine.
 */
#include "runtime/supervisor.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/allow.hpp"
#include "runtime/aggregate_status.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/heartbeat.hpp"
#include "runtime/relay_probe.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"

namespace wendrel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How many minutes a refusal window lasts, as the refusal events tell it.
constexpr int kFallbackMinutes = 10;

// The logger is created on the first call and shared by every later call; C++ initializes a
// function-local static only once.
const std::shared_ptr<spdlog::logger>& lg() {
  static const auto logger = log::logger(kSupervisorLogTarget);
  return logger;
}

// Folds only the ASCII letters A to Z and leaves every other byte as it is, so that URLs can be
// compared without regard to case.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Strips every trailing slash, so "x//" becomes "x"; a text made only of slashes becomes empty.
std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

// Joins the relay URLs with ", " for log fields; an empty list gives an empty text.
std::string relay_urls_text(const std::vector<RelayStatus>& relays) {
  std::string out;
  for (const auto& relay : relays) {
    if (!out.empty()) out += ", ";
    out += relay.url;
  }
  return out;
}

// Returns the error of the first relay that has one, in list order, or none if no relay reports an
// error.
std::optional<std::string> first_error(const std::vector<RelayStatus>& relays) {
  for (const auto& relay : relays) {
    if (relay.error) return relay.error;
  }
  return std::nullopt;
}

std::string addresses_text(const std::vector<asio::ip::address>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out += ", ";
    out += address.to_string();
  }
  return out;
}

// A key counts as usable only when its public key is valid hex; the kid is not checked.
bool usable_key(const SigningKey& key) {
  return decode_hex(key.public_key_hex).has_value();
}

// Compares only the four fields that endpoint_config copies. A change to the name or the database
// label therefore never restarts the endpoint.
bool same_endpoint_config(const State& a, const State& b) {
  return a.mode == b.mode && a.allow == b.allow && a.signing_keys == b.signing_keys &&
         a.relay_urls == b.relay_urls;
}

EndpointConfig endpoint_config(const State& state) {
  EndpointConfig config;
  config.mode = state.mode;
  config.allow = state.allow;
  for (const auto& key : state.signing_keys) {
    config.signing_keys.push_back(PortalSigningKey{key.kid, key.public_key_hex});
  }
  config.relay_urls = state.relay_urls;
  return config;
}

// Builds the status record. The agent fields are filled only when a state is given, so a binding
// that is not enrolled shows just its state, portal and version.
Status binding_status(AgentState agent_state, const std::optional<State>& state,
                      const std::string& portal, std::optional<std::uint64_t> last_heartbeat) {
  Status status;
  status.state = std::string(agent_state_name(agent_state));
  if (state) {
    status.agent_id = state->agent_id;
    status.name = state->name;
    status.mode = state->mode;
    status.database_id = state->database_id;
    status.database_label = state->database_label;
  }
  status.portal = portal;
  if (last_heartbeat) status.last_heartbeat = format_utc(*last_heartbeat);
  status.version = std::string(kAgentVersion);
  return status;
}

// Times before the epoch clamp to 0 instead of wrapping around as unsigned values.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point wall) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch());
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

// Unknown means there is no endpoint or no relay is configured. The outage timer only runs in the
// Disconnected state.
enum class HomeRelayState { Connected, Disconnected, Unknown };

// Tracks one home-relay outage. It decides when to ask for a network recheck, which happens at
// most once per outage window, and when to restart the endpoint.
struct RelayWatch {
  milliseconds recheck_after{0};
  milliseconds restart_after{0};
  // The outage length that triggers the next restart. It starts at restart_after and then follows
  // restart_backoff: for example 120s, then 60s, 120s and so on, up to the maximum, when the
  // backoff runs from 60s to 600s.
  milliseconds restart_threshold{0};
  Backoff restart_backoff;
  // When the current outage window began. It is cleared whenever a relay connects.
  std::optional<Clock::time_point> outage_since;
  bool recheck_done = false;
  HomeRelayState relay_state = HomeRelayState::Unknown;

  // Called whenever the outage ends or cannot be judged. It also rewinds the restart delays to
  // their starting values.
  void reset(HomeRelayState state) {
    outage_since.reset();
    recheck_done = false;
    relay_state = state;
    restart_threshold = restart_after;
    restart_backoff.reset();
  }
};

// The result of one relay check. At most one of recheck and restart is set, because a restart
// clears recheck.
struct WatchVerdict {
  bool recheck = false;
  bool restart = false;
};

// Owns the binding's endpoint and all heartbeat state. Every method runs on the coroutine started
// by run, so the fields need no locking.
class Supervisor {
 public:
  // The binding name is the folder's last path component. The portal text is empty when no portal
  // is set.
  explicit Supervisor(SupervisorSettings settings)
      : settings_(std::move(settings)),
        binding_(settings_.dir.path.filename().string()),
        portal_text_(settings_.portal ? settings_.portal->base() : std::string()) {}

  // Returns Stopped when the stop signal fires, or Revoked or an error from a tick. A read error
  // of the key or state file ends the run rather than being retried.
  asio::awaitable<Result<AgentOutcome>> run(StopSignal stop) {
    // Waiting for enrolment.
    while (true) {
      // Both files are read again on every pass. Enrolment counts as done only once both exist, so
      // a key without a state keeps the loop waiting.
      auto key = read_agent_key(settings_.dir.path);
      if (!key) co_return key.failure();
      auto state = read_state(settings_.dir.path);
      if (!state) co_return state.failure();
      if (key->has_value() && state->has_value()) {
        key_ = std::make_shared<const SigningKeyPair>(std::move(**key));
        state_ = std::move(**state);
        break;
      }
      // A folder removed meanwhile is not brought back.
      if (folder_exists()) {
        auto written = write_status(
            settings_.dir.path,
            binding_status(AgentState::NotEnrolled, std::nullopt, portal_text_, std::nullopt));
        if (!written) warn_status_write(written.error());
      }
      // Returns true if the stop signal fired during the wait, false when the idle period ran out.
      auto waiting = stop.wait_for(settings_.idle_recheck);
      const bool stopped = co_await std::move(waiting);
      if (stopped) co_return AgentOutcome::Stopped;
    }

    log::info(lg(), "agent starting",
              {{"binding", binding_},
               {"agent", state_.agent_id},
               {"name", state_.name},
               {"mode", state_.mode}});

    // Start.
    agent_state_ = AgentState::Connecting;
    // A failed start does not end the run. start_endpoint schedules a retry, and the ticks then
    // run without an endpoint.
    auto starting = start_endpoint();
    co_await std::move(starting);
    publish_status();
    // Heartbeat retries begin at heartbeat_retry_min and double up to heartbeat_retry_max. A
    // successful reply resets them.
    heartbeat_backoff_ =
        Backoff{std::nullopt, settings_.heartbeat_retry_min, settings_.heartbeat_retry_max};
    watch_.recheck_after = settings_.relay_recheck_after;
    watch_.restart_after = settings_.relay_restart_after;
    watch_.restart_backoff = Backoff{std::nullopt, settings_.relay_restart_backoff_min,
                                     settings_.relay_restart_backoff_max};
    // The restart threshold is set from restart_after by reset, so that must be assigned before
    // this call.
    watch_.reset(HomeRelayState::Unknown);
    // Makes the first heartbeat due at once: the first wait below is zero.
    next_heartbeat_ = now();

    while (true) {
      const auto begun = now();
      // Wakes for whichever comes first. With a 5s watch period and a heartbeat due in 2s, it
      // sleeps 2s.
      const auto due = std::min(begun + settings_.watch_period, next_heartbeat_);
      // A heartbeat that is already overdue gives a negative difference, which is clamped to no
      // wait.
      const auto sleep = std::max(due - begun, Clock::duration::zero());
      auto waiting = stop.wait_for(sleep);
      const bool stopped = co_await std::move(waiting);
      if (stopped) {
        auto stopping = stop_endpoint();
        co_await std::move(stopping);
        co_return AgentOutcome::Stopped;
      }
      // The tick returns a value only when the run must end, on revocation or on a failed wipe.
      auto ticking = tick();
      std::optional<Result<AgentOutcome>> ended = co_await std::move(ticking);
      if (ended) co_return std::move(*ended);
    }
  }

 private:
  // Uses the injected monotonic clock, so tests can drive time.
  Clock::time_point now() const { return settings_.monotonic(); }

  bool folder_exists() const {
    std::error_code ec;
    return std::filesystem::is_directory(settings_.dir.path, ec);
  }

  // A write into a folder that is going away (the runner removes a binding's folder while its
  // supervisor may be writing: the temporary file or the folder vanish under the write) is no
  // fault of the write.
  bool folder_went(const Error& error) const {
    // NotFound covers a temporary file that vanished mid-write. The folder check covers any other
    // error caused by the folder going away.
    return error.kind() == ErrorKind::NotFound || !folder_exists();
  }

  void warn_status_write(const Error& error) const {
    if (folder_went(error)) return;
    log::warn(lg(), fmt::format("cannot write status.json: {}", error.display()),
              {{"binding", binding_}});
  }

  // No list at all, as opposed to an empty list, means no endpoint is running; the relay watch and
  // the summaries rely on that difference.
  std::optional<std::vector<RelayStatus>> relay_list() const {
    if (!endpoint_) return std::nullopt;
    return endpoint_->relay_status();
  }

  // ---- Endpoint --------------------------------------------------------------------------------

  asio::awaitable<void> start_endpoint() {
    // The endpoint is configured from the current state_, so take_reply must update state_ before
    // it restarts the endpoint.
    const EndpointConfig config = endpoint_config(state_);
    const EndpointStarter& starter = *settings_.starter;
    auto starting = starter(*key_, config, settings_.tunnels);
    Result<std::unique_ptr<AgentHandle>> started = co_await std::move(starting);
    if (started) {
      // Success clears any pending start retry and rewinds its backoff.
      endpoint_ = std::move(started).value();
      start_backoff_.reset();
      start_retry_at_.reset();
      co_return;
    }
    log::error(lg(), fmt::format("cannot start the tunnel endpoint: {}", started.error().display()),
               {{"binding", binding_}});
    // An endpoint that did not start is tried again later rather than never.
    start_retry_at_ = now() + start_backoff_.next_backoff();
  }

  // Taking endpoint_ out before awaiting the close leaves it empty while the close runs, so
  // nothing else sees a half-closed endpoint.
  asio::awaitable<void> stop_endpoint() {
    if (!endpoint_) co_return;
    std::unique_ptr<AgentHandle> handle = std::move(endpoint_);
    auto closing = wendrel::close(std::move(handle));
    co_await std::move(closing);
  }

  // ---- Tick -------------------------------------------------------------------------------------

  asio::awaitable<std::optional<Result<AgentOutcome>>> tick() {
    // The relay list is read once, and both the verdict and the restart log line use this same
    // snapshot.
    const auto relays = relay_list();
    const WatchVerdict verdict = watch_relays(relays);
    auto watching = watch_addresses();
    co_await std::move(watching);
    // The recheck runs after the address watch. Both may ask the endpoint for a network change in
    // the same tick.
    if (verdict.recheck) {
      auto rechecking = recheck(relays);
      co_await std::move(rechecking);
    }
    // The verdict only asks for a restart when the relay list was present, so dereferencing it is
    // valid here.
    if (verdict.restart) {
      auto restarting = restart(*relays);
      co_await std::move(restarting);
    } else if (!endpoint_ && start_retry_at_ && now() >= *start_retry_at_) {
      auto retrying = start_endpoint();
      co_await std::move(retrying);
    }
    // A tick without a heartbeat still publishes status; the heartbeat path publishes its own.
    if (now() < next_heartbeat_) {
      publish_status();
      co_return std::nullopt;
    }
    auto exchanging = heartbeat_exchange();
    std::optional<Result<AgentOutcome>> ended = co_await std::move(exchanging);
    co_return ended;
  }

  // Decides from relay connectivity alone and updates watch_. It never awaits, so the verdict is
  // acted on later in tick.
  WatchVerdict watch_relays(const std::optional<std::vector<RelayStatus>>& relays) {
    WatchVerdict verdict;
    // With no relays configured, or no endpoint, there is nothing to time, so any outage in
    // progress is forgotten.
    if (state_.relay_urls.empty() || !relays) {
      watch_.reset(HomeRelayState::Unknown);
      return verdict;
    }
    // One connected relay is enough to end an outage.
    const bool any_connected = std::any_of(relays->begin(), relays->end(),
                                           [](const RelayStatus& r) { return r.connected; });
    if (any_connected) {
      if (watch_.relay_state != HomeRelayState::Connected) {
        log::info(lg(), "home relay connected",
                  {{"binding", binding_}, {"relay", relay_urls_text(*relays)}});
      }
      watch_.reset(HomeRelayState::Connected);
      return verdict;
    }
    if (watch_.relay_state == HomeRelayState::Connected) {
      log::info(lg(), "home relay disconnected",
                {{"binding", binding_},
                 {"relay", relay_urls_text(*relays)},
                 {"error", first_error(*relays).value_or("no error reported")}});
    }
    // Only the change from Connected logs; a binding that was never connected goes straight to
    // timing an outage.
    watch_.relay_state = HomeRelayState::Disconnected;
    const auto at = now();
    // The first disconnected tick starts the window. Later ticks measure from it.
    if (!watch_.outage_since) watch_.outage_since = at;
    const auto elapsed = std::max(at - *watch_.outage_since, Clock::duration::zero());
    // The recheck fires once per window, for example at 30s into an outage when recheck_after is
    // 30s.
    if (!watch_.recheck_done && elapsed >= watch_.recheck_after) {
      watch_.recheck_done = true;
      verdict.recheck = true;
    }
    // A restart opens a new window at this moment with a longer threshold, so repeated restarts
    // space out by the backoff.
    if (elapsed >= watch_.restart_threshold) {
      watch_.outage_since = at;
      watch_.recheck_done = false;
      watch_.restart_threshold = watch_.restart_backoff.next_backoff();
      verdict.restart = true;
      verdict.recheck = false;
    }
    return verdict;
  }

  // Only a real change between two non-empty address lists triggers a network change. A list that
  // turns empty, or the first reading, only updates the record.
  asio::awaitable<void> watch_addresses() {
    if (!endpoint_) {
      previous_addresses_.reset();
      co_return;
    }
    std::vector<asio::ip::address> current = endpoint_->local_addresses();
    // The lists are compared in order, so the same addresses in a different order also count as a
    // change.
    if (previous_addresses_ && !previous_addresses_->empty() && !current.empty() &&
        *previous_addresses_ != current) {
      log::info(lg(),
                "network changed: this machine's addresses are different; asking the transport "
                "to re-check the network",
                {{"binding", binding_},
                 {"before", addresses_text(*previous_addresses_)},
                 {"now", addresses_text(current)}});
      auto changing = endpoint_->network_change();
      co_await std::move(changing);
    }
    // The record is replaced on every tick with an endpoint. Without an endpoint it is cleared, so
    // a new endpoint starts fresh.
    previous_addresses_ = std::move(current);
  }

  // The log reports the configured recheck delay, not the measured outage length.
  asio::awaitable<void> recheck(const std::optional<std::vector<RelayStatus>>& relays) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(settings_.relay_recheck_after).count();
    log::warn(lg(),
              fmt::format("no home relay connected for {} s; asking the transport to re-check "
                          "the network",
                          seconds),
              {{"binding", binding_}, {"relay", relay_summary(relays)}});
    // Each configured relay is probed in its own detached coroutine on this executor. Nothing
    // waits for the probes or sees their results here.
    auto executor = co_await asio::this_coro::executor;
    for (const auto& url : state_.relay_urls) {
      asio::co_spawn(executor, probe_relay(url, binding_), asio::detached);
    }
    // The endpoint may be absent if a restart or start failed meanwhile.
    if (endpoint_) {
      auto changing = endpoint_->network_change();
      co_await std::move(changing);
    }
  }

  // The relays given are the tick's snapshot, taken before the stop.
  asio::awaitable<void> restart(const std::vector<RelayStatus>& relays) {
    log::warn(lg(), "no home relay connected for too long; restarting the tunnel endpoint",
              {{"binding", binding_},
               {"relay", relay_urls_text(relays)},
               {"error", first_error(relays).value_or("never connected")}});
    auto stopping = stop_endpoint();
    co_await std::move(stopping);
    auto starting = start_endpoint();
    co_await std::move(starting);
  }

  // ---- Status -----------------------------------------------------------------------------------

  // A binding without a running endpoint is not shown as connected, whatever the portal said.
  AgentState shown_state() const {
    if (agent_state_ == AgentState::Connected && !endpoint_) return AgentState::Connecting;
    return agent_state_;
  }

  // Writes nothing if the folder is gone, so a removed binding is not recreated.
  void publish_status() {
    if (!folder_exists()) return;
    Status status = binding_status(shown_state(), state_, portal_text_, last_heartbeat_);
    if (endpoint_) {
      const auto relays = endpoint_->relay_status();
      // Shows only the first connected relay, without trailing slashes.
      if (auto connected = first_connected_relay(relays)) {
        status.relay = trim_trailing_slashes(connected->url);
      }
    }
    // A tunnel is shown by its who value when present, else by its sub.
    for (const auto& tunnel : settings_.tunnels.open_tunnels()) {
      status.active_tunnels.push_back(ActiveTunnel{tunnel.who ? *tunnel.who : tunnel.sub,
                                                   tunnel.target, format_utc(tunnel.since)});
    }
    auto written = write_status(settings_.dir.path, status);
    if (!written) warn_status_write(written.error());
  }

  // ---- Heartbeat --------------------------------------------------------------------------------

  std::optional<std::string> chosen_relay() const {
    // Picks the first connected relay, in the endpoint's order, that matches a configured URL. It
    // returns the configured spelling, not the endpoint's.
    if (!endpoint_) return std::nullopt;
    for (const auto& relay : endpoint_->relay_status()) {
      if (!relay.connected) continue;
      // The match ignores ASCII case and trailing slashes, so a reported "X/" and a configured "x"
      // are the same relay.
      const std::string wanted = lower_ascii(trim_trailing_slashes(relay.url));
      for (const auto& url : state_.relay_urls) {
        if (lower_ascii(trim_trailing_slashes(url)) == wanted) return url;
      }
    }
    return std::nullopt;
  }

  // Sends one heartbeat on the blocking pool. relay and sessions are left out of the request when
  // they are none.
  asio::awaitable<Result<PortalAnswer>> run_heartbeat(std::optional<std::string> relay,
                                                      std::optional<std::string> sessions) {
    // The job owns copies of the portal, the key pointer and the texts, so it keeps everything it
    // uses while it runs off the coroutine.
    auto job = [portal = settings_.portal, key = key_, agent_id = state_.agent_id,
                relay = std::move(relay),
                sessions = std::move(sessions)]() -> Result<PortalAnswer> {
      try {
        return send_heartbeat(*portal, agent_id, *key, relay, sessions);
      } catch (const std::exception& e) {
        return fail(Error(fmt::format("the heartbeat task failed: {}", e.what())));
      }
    };
    auto sending = run_blocking(std::move(job));
    Result<PortalAnswer> sent = co_await std::move(sending);
    // An answer that came but cannot be taken (beyond the size bound, not UTF-8) is a malformed
    // answer, not an unreachable portal.
    if (!sent && sent.error().kind() == ErrorKind::InvalidData) {
      co_return fail(Error(fmt::format("unreadable answer: {}", sent.error().display())));
    }
    // Every other failure is reported as an unreachable portal, with the cause appended.
    if (!sent) co_return fail(Error(fmt::format("portal unreachable: {}", sent.error().display())));
    co_return sent;
  }

  asio::awaitable<std::optional<Result<AgentOutcome>>> heartbeat_exchange() {
    const auto begun = now();
    // The relays as the heartbeat was made: the line that tells what it carried describes them,
    // not a relay that connected while the portal answered.
    const auto relays_then = relay_list();
    std::optional<std::string> relay;
    // While the relay refusal window is open, no home relay is sent.
    if (!(relay_fallback_until_ && begun < *relay_fallback_until_)) relay = chosen_relay();
    std::optional<SessionList> sessions;
    // While the sessions refusal window is open, the session list is neither built nor sent.
    if (!(sessions_fallback_until_ && begun < *sessions_fallback_until_)) {
      sessions = settings_.tunnels.session_list(state_.relay_urls);
    }

    std::optional<std::string> failure;
    std::optional<PortalAnswer> answer;
    // After each send it keeps either an answer or a failure text, never both. A later send
    // replaces the earlier result.
    auto take = [&](Result<PortalAnswer>& sent) {
      if (sent) {
        answer = std::move(sent).value();
        failure.reset();
      } else {
        answer.reset();
        failure = sent.error().display();
      }
    };

    std::optional<std::string> sessions_text;
    if (sessions) sessions_text = sessions->text;
    // The first try carries everything the fallback windows allow.
    auto first = run_heartbeat(relay, sessions_text);
    Result<PortalAnswer> sent = co_await std::move(first);
    take(sent);

    // A refusal of a heartbeat that carried sessions is retried once without them. The window
    // keeps them out of later heartbeats too.
    if (answer && sessions && is_heartbeat_refusal(*answer)) {
      const std::string why = portal_error_text(*answer);
      // After the first refusal, later ones log only at debug level. The flag is not cleared
      // anywhere in this file.
      if (sessions_refused_before_) {
        log::debug(lg(),
                   fmt::format("the portal refused the heartbeat with sessions again ({})", why),
                   {{"binding", binding_}});
      } else {
        log::info(lg(),
                  fmt::format("the portal refused the heartbeat with sessions ({}); sending it "
                              "without them for {} minutes",
                              why, kFallbackMinutes),
                  {{"binding", binding_}});
        sessions_refused_before_ = true;
      }
      // The window is measured from the start of this exchange, not from the refusal.
      sessions_fallback_until_ = begun + settings_.refusal_fallback;
      sessions.reset();
      // The retry keeps the relay, so a refusal caused by the relay is still caught by the next
      // check.
      auto again = run_heartbeat(relay, std::nullopt);
      Result<PortalAnswer> resent = co_await std::move(again);
      take(resent);
    }
    // This check sees the latest answer. A refusal that remains with a relay falls back to the
    // oldest form, with neither relay nor sessions.
    if (answer && relay && is_heartbeat_refusal(*answer)) {
      log::info(lg(),
                fmt::format("the portal refused the home relay in the heartbeat ({}); sending the "
                            "old heartbeat for {} minutes",
                            portal_error_text(*answer), kFallbackMinutes),
                {{"binding", binding_}});
      // Sessions are dropped as well but get no window of their own, so the next heartbeat may
      // send them again.
      relay_fallback_until_ = begun + settings_.refusal_fallback;
      relay.reset();
      sessions.reset();
      auto old_form = run_heartbeat(std::nullopt, std::nullopt);
      Result<PortalAnswer> resent = co_await std::move(old_form);
      take(resent);
    }

    // Logs only when the reported relay differs from the last one logged. A first answer always
    // logs, because the outer optional is still empty.
    if (answer && !(last_reported_relay_ && *last_reported_relay_ == relay)) {
      if (relay) {
        log::info(lg(), fmt::format("heartbeat: home relay {}", *relay), {{"binding", binding_}});
      } else {
        const bool left_out = relay_fallback_until_ && begun < *relay_fallback_until_;
        log::info(lg(),
                  "heartbeat: no home relay (" + no_home_relay_reason(left_out, relays_then) + ")",
                  {{"binding", binding_}, {"relay", relay_summary(relays_then)}});
      }
      // Stored whether it is a relay or none, so that a switch to "no relay" logs once as well.
      last_reported_relay_ = relay;
    }

    std::optional<HeartbeatReply> reply;
    if (answer) {
      // Any status outside 2xx, refusals included, counts as a failed heartbeat.
      if (answer->status < 200 || answer->status > 299) {
        failure = fmt::format("portal answered {}", portal_error_text(*answer));
      } else {
        // Sessions are settled only when the accepted request actually carried them, since a
        // fallback clears sessions.
        if (sessions) settle_sessions(answer->body, sessions->reported_keys);
        auto body = answer_json(*answer);
        // A body that is not JSON and a reply that does not match the expected shape both end up
        // as an unreadable answer.
        auto read = body ? read_heartbeat_reply(**body) : Result<HeartbeatReply>(body.failure());
        if (read) {
          reply = std::move(read).value();
        } else {
          failure = fmt::format("unreadable answer: {}", read.error().display());
        }
      }
    }

    // The normal interval applies after a reply. After a failure the backoff delay replaces it,
    // for example doubling from the minimum up to the maximum.
    milliseconds delay = settings_.heartbeat_interval;
    if (reply) {
      // Revocation returns at once: no status is published here and no heartbeat is scheduled.
      if (reply->revoked) {
        auto revoking = revoke();
        Result<AgentOutcome> outcome = co_await std::move(revoking);
        co_return std::optional<Result<AgentOutcome>>(std::move(outcome));
      }
      auto taking = take_reply(*reply);
      co_await std::move(taking);
    } else {
      // The endpoint keeps running while offline; only the state shown and the heartbeat delay
      // change.
      agent_state_ = AgentState::Offline;
      delay = heartbeat_backoff_.next_backoff();
      log::warn(lg(),
                fmt::format("heartbeat failed ({}); next try in {}s, the agent keeps serving",
                            failure.value_or("no answer"),
                            std::chrono::duration_cast<std::chrono::seconds>(delay).count()),
                {{"binding", binding_}});
    }
    publish_status();
    // Counted from after the exchange, so a slow portal pushes the next heartbeat later.
    next_heartbeat_ = now() + jittered(delay);
    co_return std::nullopt;
  }

  // Jitter only lengthens the delay, by at most 18 percent.
  milliseconds jittered(milliseconds delay) const {
    if (!settings_.heartbeat_jitter) return delay;
    return with_jitter(delay, settings_.wall());
  }

  // Unless the body says "sessions" is "rejected", the reported sessions are forgotten as
  // delivered.
  void settle_sessions(const Json& body, const std::vector<std::uint64_t>& keys) {
    bool rejected = false;
    if (body.is_object()) {
      auto it = body.find("sessions");
      // Any other value, or a body that is not an object, counts as accepted.
      rejected = it != body.end() && it->is_string() && it->get<std::string>() == "rejected";
    }
    if (!rejected) {
      settings_.tunnels.forget_reported(keys);
      return;
    }
    // The log's kept count assumes the return value is at most the number of keys.
    const std::size_t given_up = settings_.tunnels.reject_reported(keys);
    log::warn(lg(),
              fmt::format("the portal rejected the sessions of this heartbeat ({} ended kept, {} "
                          "given up)",
                          keys.size() - given_up, given_up),
              {{"binding", binding_}});
  }

  // ---- Answer -----------------------------------------------------------------------------------

  asio::awaitable<Result<AgentOutcome>> revoke() {
    log::warn(lg(), "the portal revoked this agent; wiping state and stopping",
              {{"binding", binding_}});
    // The endpoint is stopped before the files are removed.
    auto stopping = stop_endpoint();
    co_await std::move(stopping);
    // Removes the key file first, then the state file. The first removal that fails stops the wipe
    // with an error.
    for (const auto& path : {agent_key_path(settings_.dir.path), state_path(settings_.dir.path)}) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      // A file that is already gone counts as wiped.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        co_return fail(Error(ec.message())
                           .context(fmt::format("remove {}", path.string()))
                           .context("wipe state after revocation"));
      }
    }
    // A folder the runner removed meanwhile stays removed.
    if (folder_exists()) {
      // A failed status write is ignored: the run still ends as Revoked.
      auto written =
          write_status(settings_.dir.path,
                       binding_status(AgentState::Revoked, state_, portal_text_, last_heartbeat_));
      (void)written;
    }
    co_return AgentOutcome::Revoked;
  }

  // Applies a successful reply. Each field that is present and passes its check overwrites state_;
  // one that fails its check is logged and the cached value is kept.
  asio::awaitable<void> take_reply(const HeartbeatReply& reply) {
    // A reply ends any run of failures, so the next failure starts again from the minimum delay.
    heartbeat_backoff_.reset();
    // Stored as Unix seconds from the wall clock, as the status record expects.
    last_heartbeat_ = unix_seconds(settings_.wall());
    agent_state_ = AgentState::Connected;

    // A copy of the state before the update; the comparison with it decides the save and the
    // restart.
    const State old = state_;
    if (reply.name) state_.name = *reply.name;
    // An empty or unchanged database name leaves the label as it is.
    if (reply.database_name && !reply.database_name->empty() &&
        state_.database_label != reply.database_name) {
      state_.database_label = *reply.database_name;
    }
    if (reply.mode) {
      // Only these two modes are accepted.
      if (*reply.mode == "self" || *reply.mode == "gateway") {
        state_.mode = *reply.mode;
      } else {
        log::warn(lg(), "portal sent an unknown mode, ignored", {{"binding", binding_}});
      }
    }
    if (reply.allow) {
      // The allow-list is stored as the text the portal sent, once it parses.
      auto parsed = parse_allow_list(*reply.allow);
      if (parsed) {
        state_.allow = *reply.allow;
      } else {
        log::warn(lg(), "portal sent an invalid allow-list, ignored", {{"binding", binding_}});
      }
    }
    if (reply.signing_keys && !reply.signing_keys->empty()) {
      // A single undecodable key rejects the whole set, and an empty set is never taken.
      if (std::all_of(reply.signing_keys->begin(), reply.signing_keys->end(), usable_key)) {
        state_.signing_keys = *reply.signing_keys;
      } else {
        log::warn(lg(), "portal sent an unusable signing key, kept the cached keys",
                  {{"binding", binding_}});
      }
    }
    // Relay URLs are taken as they come, even an empty list, which turns the relay watch off.
    if (reply.relay_urls) state_.relay_urls = *reply.relay_urls;

    // Any change is saved, but only endpoint fields restart the endpoint.
    const bool state_changed = !(state_ == old);
    const bool config_changed = !same_endpoint_config(state_, old);
    // A folder removed meanwhile is not brought back by a save.
    if (state_changed && folder_exists()) {
      auto saved = write_state(settings_.dir.path, state_);
      if (!saved && !folder_went(saved.error())) {
        log::error(lg(), fmt::format("cannot save state.json: {}", saved.error().display()),
                   {{"binding", binding_}});
      }
    }
    // A changed state with no endpoint also triggers a start attempt, so a failed start is retried
    // with the new state.
    if (config_changed || (state_changed && !endpoint_)) {
      log::info(lg(), "configuration changed; restarting the tunnel endpoint",
                {{"binding", binding_}});
      auto stopping = stop_endpoint();
      co_await std::move(stopping);
      auto starting = start_endpoint();
      co_await std::move(starting);
      // An outage being timed restarts its clock, so the new endpoint gets the full recheck and
      // restart delays.
      if (watch_.outage_since) {
        watch_.outage_since = now();
        watch_.recheck_done = false;
      }
    }
  }

  // Declared first on purpose: start_backoff_ below is initialized from it, and members are
  // initialized in declaration order.
  SupervisorSettings settings_;
  std::string binding_;
  std::string portal_text_;
  std::shared_ptr<const SigningKeyPair> key_;
  State state_;
  std::optional<std::uint64_t> last_heartbeat_;
  // Empty while no endpoint is running: before the start, after a failed start, and during a
  // restart.
  std::unique_ptr<AgentHandle> endpoint_;
  AgentState agent_state_ = AgentState::Connecting;
  // Delays for retrying a failed heartbeat.
  Backoff heartbeat_backoff_;
  // The monotonic time at which the next heartbeat is due.
  Clock::time_point next_heartbeat_{};
  // None means no reading yet or no endpoint; otherwise the last addresses seen.
  std::optional<std::vector<asio::ip::address>> previous_addresses_;
  // Outer none: not reported yet; inner none: reported as no relay.
  std::optional<std::optional<std::string>> last_reported_relay_;
  // Until this time, heartbeats leave the home relay out.
  std::optional<Clock::time_point> relay_fallback_until_;
  std::optional<Clock::time_point> sessions_fallback_until_;
  // Set by the first sessions refusal, so that later ones log more quietly.
  bool sessions_refused_before_ = false;
  RelayWatch watch_;
  // Retries of an endpoint that failed to start, on the relay-restart delays.
  Backoff start_backoff_{std::nullopt, settings_.relay_restart_backoff_min,
                         settings_.relay_restart_backoff_max};
  // Set only after a failed start; cleared by a successful one.
  std::optional<Clock::time_point> start_retry_at_;
};

}  // namespace

// Uses the 100-ns digit of the wall clock as a cheap source of variation. For example
// 1'234'567'890 ns gives ticks 12'345'678, then nanos 234'567'800, then 800 % 1000 = 800, and 800
// / 5000 = 0.16.
double jitter_factor(std::chrono::system_clock::time_point wall) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch());
  if (ns.count() < 0) return 0.0;
  // The system clock in 100-ns steps, as the time of the current second.
  const auto ticks = static_cast<std::uint64_t>(ns.count()) / 100;
  // Since nanos is always a multiple of 100, nanos % 1000 is one of 0, 100, ..., 900. That keeps
  // the factor to the ten steps from 0 to 0.18.
  const std::uint64_t nanos = (ticks % 10'000'000) * 100;
  // The factor is tied to the moment of the call, not to any per-agent value.
  return static_cast<double>(nanos % 1000) / 5000.0;
}

// For example, a 30000 ms delay with factor 0.16 gives 30000 + 4800 = 34800 ms. The extra part is
// truncated toward zero.
milliseconds with_jitter(milliseconds delay, std::chrono::system_clock::time_point wall) {
  const double extra = static_cast<double>(delay.count()) * jitter_factor(wall);
  return delay + milliseconds(static_cast<milliseconds::rep>(extra));
}

// No list means no endpoint is running. An empty list means the endpoint runs but has reached no
// relay.
std::string relay_summary(const std::optional<std::vector<RelayStatus>>& relays) {
  if (!relays) return "no endpoint running";
  if (relays->empty()) {
    return "no home relay chosen: the transport's network report reached no relay";
  }
  std::string out;
  for (const auto& relay : *relays) {
    if (!out.empty()) out += "; ";
    if (relay.connected) {
      out += fmt::format("{} connected", relay.url);
    } else if (!relay.error) {
      out += fmt::format("{} connecting", relay.url);
    } else {
      out += fmt::format("{} not connected ({})", relay.url, *relay.error);
    }
  }
  return out;
}

// The refusal window takes precedence; otherwise a connected relay means none of them matched the
// configured URLs.
std::string no_home_relay_reason(bool left_out,
                                 const std::optional<std::vector<RelayStatus>>& relays) {
  if (left_out) return "left out: the portal refused it";
  const bool connected = relays && std::any_of(relays->begin(), relays->end(),
                                               [](const RelayStatus& r) { return r.connected; });
  return connected ? "the connected relay is none of this link's" : "none connected";
}

// An answer without a portal error code is never a refusal, whatever its status.
bool is_heartbeat_refusal(const PortalAnswer& answer) {
  const auto code = portal_error_code(answer);
  if (!code) return false;
  return (answer.status == 400 && *code == "invalid_request") ||
         (answer.status == 401 && *code == "invalid_signature");
}

// Creates one supervisor for this run and returns its outcome unchanged.
asio::awaitable<Result<AgentOutcome>> run_supervisor(SupervisorSettings settings, StopSignal stop) {
  // Held by a pointer that lives in this coroutine's frame, so the supervisor outlives every await
  // of run.
  auto supervisor = std::make_unique<Supervisor>(std::move(settings));
  auto running = supervisor->run(std::move(stop));
  Result<AgentOutcome> outcome = co_await std::move(running);
  co_return outcome;
}

}  // namespace wendrel
