/*
 * Exercises the agent supervisor end to end, using an in-memory dev portal on a test HTTP server
 * and a fake tunnel endpoint, and also unit-checks its backoff, jitter, relay-reason, stop-signal,
 * relay-probe and settings helpers. FakeWorld is the state a test shares with the fake endpoint:
 * fake_starter records each start attempt there and hands out FakeHandle objects that read relays
 * and addresses from it and count closes, network changes and live instances. The SupervisorTest
 * fixture prepares a binding folder, registers the agent in the portal and runs run_supervisor on
 * its own thread and io_context, keeping the outcome under a mutex. Tests steer the supervisor by
 * changing FakeWorld, scripting portal answers or editing the agent, then poll status.json, the
 * portal's recorded heartbeats and the captured log lines with eventually.
 */
#include "runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/binding_files.hpp"
#include "runtime/heartbeat.hpp"
#include "runtime/relay_probe.hpp"
#include "runtime/stop_signal.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestServer;

// Relay URL written into both the portal's agent record and the binding files; heartbeats are
// expected to name it exactly as written here, trailing slash included.
constexpr const char* kRelay = "http://127.0.0.1:1/";

// What the fake endpoints of one test share with the test.
struct FakeWorld {
  // Guards the three vectors below; the atomics are read and written without it from both the
  // supervisor thread and the test thread.
  std::mutex mutex;
  // What every FakeHandle reports as relay status, so a test can change it while an endpoint is
  // running.
  std::vector<RelayStatus> relays;
  // Starts with one address so that adding another counts as a change of local addresses.
  std::vector<asio::ip::address> addresses{asio::ip::make_address("192.0.2.7")};
  std::vector<EndpointConfig> starts;  // every start attempt
  // Counted down on every start while fail_always is false, and may go below zero: with 2, the
  // first two starts see 2 and 1 and fail, and the third sees 0 and succeeds.
  std::atomic<int> failing_starts{0};  // this many of the next starts fail
  std::atomic<bool> fail_always{false};
  // Number of close() calls on handles; a restart or a stop each add one.
  std::atomic<int> closed{0};
  // Number of network_change() calls, which the supervisor makes when it asks the transport to
  // recheck.
  std::atomic<int> network_changes{0};
  // FakeHandle instances alive right now; it returns to 0 once the supervisor has released every
  // handle it got.
  std::atomic<int> live{0};

  // Each getter returns a copy taken under the lock, so callers never hold a reference into a
  // vector that another thread may replace.
  std::vector<RelayStatus> relay_status() {
    std::lock_guard<std::mutex> hold(mutex);
    return relays;
  }
  void set_relays(std::vector<RelayStatus> r) {
    std::lock_guard<std::mutex> hold(mutex);
    relays = std::move(r);
  }
  std::vector<asio::ip::address> address_list() {
    std::lock_guard<std::mutex> hold(mutex);
    return addresses;
  }
  void set_addresses(std::vector<asio::ip::address> a) {
    std::lock_guard<std::mutex> hold(mutex);
    addresses = std::move(a);
  }
  std::vector<EndpointConfig> start_list() {
    std::lock_guard<std::mutex> hold(mutex);
    return starts;
  }
};

// Endpoint handle whose answers all come from the shared FakeWorld, so a running endpoint sees a
// test's later changes without being restarted.
class FakeHandle final : public AgentHandle {
 public:
  // The shared_ptr keeps the world alive even if a handle outlives the fixture's own reference.
  explicit FakeHandle(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {
    ++world_->live;
  }
  ~FakeHandle() override { --world_->live; }
  asio::awaitable<void> close() override {
    ++world_->closed;
    co_return;
  }
  std::vector<RelayStatus> relay_status() const override { return world_->relay_status(); }
  std::vector<asio::ip::address> local_addresses() const override { return world_->address_list(); }
  asio::awaitable<void> network_change() override {
    ++world_->network_changes;
    co_return;
  }

 private:
  std::shared_ptr<FakeWorld> world_;
};

// Builds the starter the supervisor calls to bring up a tunnel endpoint; the key and tunnel
// registry it is given are ignored.
std::shared_ptr<const EndpointStarter> fake_starter(std::shared_ptr<FakeWorld> world) {
  return std::make_shared<const EndpointStarter>(
      [world](const SigningKeyPair&, const EndpointConfig& config,
              TunnelRegistry) -> asio::awaitable<Result<std::unique_ptr<AgentHandle>>> {
        {
          // The attempt is recorded before deciding whether it fails, so start_list counts failed
          // starts as well.
          std::lock_guard<std::mutex> hold(world->mutex);
          world->starts.push_back(config);
        }
        // Short-circuit order matters: while fail_always is set, failing_starts is left untouched.
        if (world->fail_always || world->failing_starts.fetch_sub(1) > 0) {
          co_return fail(Error("no transport today"));
        }
        // Converted to the base-class pointer that the starter's Result type holds.
        co_return std::unique_ptr<AgentHandle>(std::make_unique<FakeHandle>(world));
      });
}

std::vector<std::string> texts_of(const log::Capture& capture) {
  return capture.texts();
}

// Substring match over every captured line; use logged_first when one expected text sits inside
// another message.
bool logged(const log::Capture& capture, const std::string& part) {
  for (const auto& text : texts_of(capture)) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// A line that starts with `start` (where another line holds it inside, as "no home relay
// connected for 0 s" holds "home relay connected").
bool logged_first(const log::Capture& capture, const std::string& start) {
  for (const auto& text : texts_of(capture)) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

// Each test gets a fresh portal, signing key, binding folder and fake world; members are
// initialised in declaration order, so server_ exists before portal_ mounts on it and key_ exists
// before agent_id_ is derived from it.
class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest()
      : portal_(dev::DevPortalStore::in_memory()),
        key_(SigningKeyPair::generate()),
        agent_id_(to_hex(key_.public_key())),
        world_(std::make_shared<FakeWorld>()) {
    // Mounts the portal's routes, admin ones included, on the test server before it starts
    // listening.
    portal_.mount(server_.http(), /*admin=*/true);
    server_.start();
    root_ = test::test_root("wendrel-sup");
    // The binding folder is named after the agent id, which is the hex of the public key.
    dir_.path = root_ / "links" / agent_id_;
    std::filesystem::create_directories(dir_.path);

    // Registers the agent with the portal so its heartbeats are accepted; the binding files are
    // written only by enrol().
    auto added = test::put_test_agent(portal_, agent_id_, kRelay);
    EXPECT_TRUE(added) << added.error().display();
  }

  // Stop is fired before the join; without it the supervisor would keep running and the join would
  // block forever.
  ~SupervisorTest() override {
    stop_.fire();
    if (runner_.joinable()) runner_.join();
    // Removed only after the runner has ended, so the supervisor cannot write into the tree while
    // it is being deleted.
    std::filesystem::remove_all(root_);
  }

  // The binding's files as the dev portal's configuration has them.
  void enrol() {
    // Signs the binding with the portal's key and points it at this server's URL and kRelay.
    auto written =
        test::write_test_binding(dir_.path, key_, portal_.signing_key(), kRelay, server_.url());
    ASSERT_TRUE(written) << written.error().display();
  }

  // Fast timings from the test helper, with the fake starter and this fixture's registry so tests
  // can register tunnels the supervisor reports.
  SupervisorSettings settings() {
    SupervisorSettings s = test::fast_supervisor_settings(dir_, server_.url());
    s.starter = fake_starter(world_);
    s.tunnels = registry_;
    return s;
  }

  // Starts the supervisor once per test; calling it a second time would assign to a joinable
  // std::thread, which terminates the program.
  void start(SupervisorSettings s) {
    runner_ = std::thread([this, s = std::move(s)]() mutable {
      asio::io_context io;
      auto body = [this, s = std::move(s)]() mutable -> asio::awaitable<void> {
        // Runs with the fixture's stop_, so stop_.fire() from the test or the destructor ends it.
        auto running = run_supervisor(std::move(s), stop_);
        Result<AgentOutcome> result = co_await std::move(running);
        std::lock_guard<std::mutex> hold(mutex_);
        outcome_ = std::move(result);
      };
      // The completion handler turns an escaping exception into an error outcome, so a test
      // waiting on ended() still finishes.
      asio::co_spawn(io, std::move(body), [this](std::exception_ptr error) {
        if (!error) return;
        std::lock_guard<std::mutex> hold(mutex_);
        outcome_ = fail(Error("the supervisor threw"));
      });
      // Returns once the io_context has no work left, which the supervisor's completion gives it.
      io.run();
    });
  }

  // A copy taken under the lock; empty while the supervisor is still running.
  std::optional<Result<AgentOutcome>> outcome() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcome_;
  }

  bool ended() { return outcome().has_value(); }

  std::optional<Status> status() {
    // Unreadable or missing status.json gives nullopt, so polls can run before the supervisor
    // writes it.
    auto read = read_status(dir_.path);
    if (!read) return std::nullopt;
    return *read;
  }

  // The empty string stands for "no status yet", which no expected state equals.
  std::string status_state() {
    auto s = status();
    return s ? s->state : std::string();
  }

  TestServer server_;
  dev::DevPortal portal_;
  SigningKeyPair key_;
  std::string agent_id_;
  std::filesystem::path root_;
  StateDir dir_;
  std::shared_ptr<FakeWorld> world_;
  TunnelRegistry registry_;
  StopSignal stop_;
  // The supervisor's thread; the lambdas it runs capture this, so it must be joined before the
  // members are destroyed.
  std::thread runner_;
  std::mutex mutex_;
  std::optional<Result<AgentOutcome>> outcome_;
  log::Capture capture_;
};

// With a 1 h interval only the first heartbeat can reach the portal, so exactly one beat is
// checked: signed, with an empty sessions array and no relay, because FakeWorld lists no relays.
TEST_F(SupervisorTest, HeartbeatsAtOnceReportsConnectedAndStopsOnTheSignal) {
  enrol();
  auto s = settings();
  s.heartbeat_interval = 1h;  // only the first heartbeat can arrive during the test
  start(std::move(s));

  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  const auto beats = portal_.heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_TRUE(beats[0].signature_ok);
  EXPECT_EQ(beats[0].agent_id, agent_id_);
  EXPECT_EQ(beats[0].sessions_json, std::optional<std::string>("[]"));
  EXPECT_EQ(beats[0].relay, std::nullopt);  // no relay connected yet

  const auto shown = status().value();
  EXPECT_EQ(shown.agent_id, std::optional<std::string>(agent_id_));
  EXPECT_EQ(shown.portal, server_.url());
  EXPECT_EQ(shown.version, "0.1.21");
  EXPECT_TRUE(shown.last_heartbeat.has_value());
  // One start, showing the endpoint was not restarted by the heartbeat.
  EXPECT_EQ(world_->start_list().size(), 1u);
  EXPECT_TRUE(logged(capture_, "agent starting"));
  EXPECT_TRUE(logged(capture_, "heartbeat: no home relay (none connected)"));

  // After stop the endpoint is closed once and no handle stays alive.
  stop_.fire();
  ASSERT_TRUE(eventually([&] { return ended(); }));
  ASSERT_TRUE(*outcome());
  EXPECT_EQ(outcome()->value(), AgentOutcome::Stopped);
  EXPECT_EQ(world_->closed.load(), 1);
  EXPECT_EQ(world_->live.load(), 0);
  // The files stay as they were.
  EXPECT_TRUE(std::filesystem::exists(agent_key_path(dir_.path)));
}

// No binding files yet: the supervisor reports not-enrolled without an agent id and starts
// nothing, then picks up the files once enrol() writes them.
TEST_F(SupervisorTest, WaitsForEnrolmentAndStartsOnceTheFilesAppear) {
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "not-enrolled"; }));
  EXPECT_EQ(status()->agent_id, std::nullopt);
  EXPECT_TRUE(world_->start_list().empty());

  enrol();
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  EXPECT_EQ(world_->start_list().size(), 1u);
}

// A state.json that is not JSON ends the run with an error naming the file, and no status.json is
// written.
TEST_F(SupervisorTest, AMalformedStateEndsTheSupervisorWithTheReadError) {
  enrol();
  std::ofstream(state_path(dir_.path)) << "{not json";
  start(settings());
  ASSERT_TRUE(eventually([&] { return ended(); }));
  ASSERT_FALSE(*outcome());
  EXPECT_NE(outcome()->error().display().find("state.json is malformed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(status_path(dir_.path)));
}

// Three scripted HTTP 500 answers with retries between 1 s and 2 s give waits of 1 s, then 2 s,
// then 2 s again (capped), before the fourth try succeeds; the 30 s budget covers that.
TEST_F(SupervisorTest, FailedHeartbeatsBackOffByDoublingAndASuccessResets) {
  enrol();
  portal_.script_answer(dev::HeartbeatForm::Any, dev::DevAnswer{500, "text/html", "<p>down</p>"},
                        3);
  auto s = settings();
  // Whole seconds, so the delays show in the failure events.
  s.heartbeat_retry_min = 1s;
  s.heartbeat_retry_max = 2s;
  start(std::move(s));

  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }, 30s));
  std::vector<std::string> failures;
  for (const auto& text : capture_.texts()) {
    if (text.rfind("heartbeat failed", 0) == 0) failures.push_back(text);
  }
  const std::vector<std::string> expected = {
      "heartbeat failed (portal answered HTTP 500); next try in 1s, the agent keeps serving",
      "heartbeat failed (portal answered HTTP 500); next try in 2s, the agent keeps serving",
      "heartbeat failed (portal answered HTTP 500); next try in 2s, the agent keeps serving",
  };
  ASSERT_EQ(failures.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Only prefixes are compared, so anything the message adds after the expected text does not
    // matter.
    EXPECT_EQ(failures[i].substr(0, expected[i].size()), expected[i]);
  }
}

// An answer beyond the bounds (too many allow-list entries, too many bytes) or cut off is
// refused as malformed: nothing of it is taken and the agent keeps serving what it had.
TEST_F(SupervisorTest, AnswersBeyondTheBoundsOrCutOffAreRefused) {
  // Snapshot of state.json, compared at the end to show that no refused answer was saved.
  enrol();
  const std::string before = testing::read_text(state_path(dir_.path));
  Json allow = Json::array();
  // Loops to kMaxAllowEntries inclusive, one entry over the limit; i % 65535 + 1 keeps each port
  // between 1 and 65535.
  for (std::size_t i = 0; i <= kMaxAllowEntries; ++i)
    allow.push_back("10.0.0.0/8:" + std::to_string(i % 65535 + 1) + "/tcp");
  ASSERT_TRUE(
      portal_.put_agent(Json{{"agent_id", agent_id_}, {"mode", "gateway"}, {"allow", allow}}));
  start(settings());
  const std::string many =
      "heartbeat failed (unreadable answer: invalid length 10001, expected at most 10000 elements "
      "for field `allow`)";
  ASSERT_TRUE(eventually([&] { return logged(capture_, many); }));

  // A name of kMaxHeartbeatAnswer characters makes the whole JSON answer larger than the limit
  // once the rest of the record is added.
  ASSERT_TRUE(portal_.put_agent(Json{{"agent_id", agent_id_},
                                     {"allow", Json::array()},
                                     {"name", std::string(kMaxHeartbeatAnswer, 'n')}}));
  const std::string large =
      "heartbeat failed (unreadable answer: the answer body is longer than 1048576 bytes)";
  ASSERT_TRUE(eventually([&] { return logged(capture_, large); }));

  // A JSON body cut off mid-string, scripted for many heartbeats so it is still answering when the
  // poll below runs.
  portal_.script_answer(dev::HeartbeatForm::Any,
                        dev::DevAnswer{200, "application/json", R"({"ok":true,"mode":"gat)"}, 1000);
  ASSERT_TRUE(eventually([&] {
    return logged(capture_,
                  "heartbeat failed (unreadable answer: the answer is not JSON: "
                  "[json.exception.parse_error.101]");
  }));
  // After all three refused answers the state file is byte-for-byte unchanged and the agent shows
  // offline.
  EXPECT_EQ(testing::read_text(state_path(dir_.path)), before);
  EXPECT_EQ(status_state(), "offline");
}

// Every heartbeat answered 503, so no heartbeat ever succeeds: status shows offline with no last
// heartbeat.
TEST_F(SupervisorTest, FailedHeartbeatShowsOffline) {
  enrol();
  portal_.script_answer(dev::HeartbeatForm::Any, dev::DevAnswer{503, "text/html", "x"}, 1000);
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "offline"; }));
  EXPECT_EQ(status()->last_heartbeat, std::nullopt);
}

// Starting at 30 s and capped at 300 s the delays go 30, 60, 120, 240, 300, 300; reset starts
// again at 30.
TEST(Backoff, DoublesUpToTheMaximumAndStartsAgainAfterReset) {
  Backoff backoff{std::nullopt, 30s, 300s};
  std::vector<long> seen;
  for (int i = 0; i < 6; ++i) {
    seen.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(backoff.next_backoff()).count()));
  }
  EXPECT_EQ(seen, (std::vector<long>{30, 60, 120, 240, 300, 300}));
  backoff.reset();
  EXPECT_EQ(backoff.next_backoff(), 30s);
  // When the minimum is above the maximum, the first delay is the minimum and later ones are
  // capped: 120 s, then 60 s.
  Backoff uncapped{std::nullopt, 120s, 60s};  // the first delay is not capped
  EXPECT_EQ(uncapped.next_backoff(), 120s);
  EXPECT_EQ(uncapped.next_backoff(), 60s);
}

TEST(Jitter, FactorComesFromTheHundredNanosecondDigit) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    long long ns;
    double factor;
  };
  // The factor is 0.02 per unit of the hundred-nanosecond digit: 1 gives 0.02, 9 gives 0.18, 5
  // gives 0.10 (the 99 below it is ignored); a time before the epoch gives 0.
  const Case cases[] = {
      {1'700'000'000'000'000'000LL, 0.0},
      {1'700'000'000'000'000'100LL, 0.02},
      {1'700'000'000'123'456'900LL, 0.18},
      {1'700'000'000'000'000'599LL, 0.10},
      {-5'000'000'000LL, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    const system_clock::time_point at{
        std::chrono::duration_cast<system_clock::duration>(nanoseconds(c.ns))};
    EXPECT_DOUBLE_EQ(jitter_factor(at), c.factor);
  }
  const system_clock::time_point at{
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'700'000'000'000'000'900LL))};
  // Digit 9 gives factor 0.18, so 30 s becomes 30 × 1.18 = 35.4 s.
  EXPECT_EQ(with_jitter(30s, at), 35400ms);
}

// The relay is connected, so the first heartbeat carries both relay and sessions; two scripted
// refusals of heartbeats with a relay make the supervisor drop sessions, then the relay, and send
// the plain form for the fallback window.
TEST_F(SupervisorTest, RefusedSessionsAndRelayFallBackToTheReducedForms) {
  enrol();
  world_->set_relays({RelayStatus{"http://127.0.0.1:1", std::nullopt, true}});
  // Two refusals: of the full heartbeat, then of the one with the relay only.
  portal_.script_answer(dev::HeartbeatForm::Relay,
                        dev::DevAnswer{400, "application/json", R"({"error":"invalid_request"})"},
                        2);
  auto s = settings();
  start(std::move(s));
  // Five beats: the two refused ones and at least three plain ones that were accepted.
  ASSERT_TRUE(eventually([&] { return portal_.heartbeats().size() >= 5; }));
  const auto beats = portal_.heartbeats();
  EXPECT_EQ(beats[0].relay, std::optional<std::string>(kRelay));  // as configured
  EXPECT_TRUE(beats[0].sessions_json.has_value());
  EXPECT_EQ(beats[1].relay, std::optional<std::string>(kRelay));
  EXPECT_FALSE(beats[1].sessions_json.has_value());
  for (std::size_t i = 2; i < beats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(beats[i].relay.has_value());
    EXPECT_FALSE(beats[i].sessions_json.has_value());
    EXPECT_EQ(beats[i].status, 200);
  }
  EXPECT_TRUE(logged(capture_,
                     "the portal refused the heartbeat with sessions (invalid_request); sending it "
                     "without them for 10 minutes"));
  EXPECT_TRUE(logged(capture_,
                     "the portal refused the home relay in the heartbeat (invalid_request); "
                     "sending the old heartbeat for 10 minutes"));
  // The answered request carried no relay, and its line says why: the relay was connected.
  EXPECT_FALSE(logged(capture_, "heartbeat: home relay "));
  EXPECT_TRUE(logged(capture_, "heartbeat: no home relay (left out: the portal refused it)"));
  EXPECT_FALSE(logged(capture_, "heartbeat: no home relay (none connected)"));
  EXPECT_EQ(status_state(), "connected");
}

// The transport lists one relay that is not this link's and this link's relay in other letter
// case; every heartbeat must carry kRelay as configured, and the event is logged once, not on each
// beat.
TEST_F(SupervisorTest, ReportsTheConfiguredUrlOfTheConnectedRelayOnce) {
  enrol();
  // The transport spells the URL its own way; the heartbeat names it as configured.
  world_->set_relays({RelayStatus{"https://other.example/", std::nullopt, false},
                      RelayStatus{"HTTP://127.0.0.1:1", std::nullopt, true}});
  start(settings());
  ASSERT_TRUE(eventually([&] { return portal_.heartbeats().size() >= 3; }));
  for (const auto& beat : portal_.heartbeats()) {
    EXPECT_EQ(beat.relay, std::optional<std::string>(kRelay));
  }
  int relay_events = 0;
  for (const auto& text : capture_.texts()) {
    if (text.rfind(std::string("heartbeat: home relay ") + kRelay, 0) == 0) ++relay_events;
  }
  EXPECT_EQ(relay_events, 1);
  // status.json keeps the transport's own spelling, unlike the heartbeat.
  EXPECT_EQ(status()->relay, std::optional<std::string>("HTTP://127.0.0.1:1"));
}

// With a 300 ms fallback window, sessions are dropped after the first 401, return after the
// window, are refused once more and are dropped again; the first-refusal message appears once and
// the repeat uses the "again" message.
TEST_F(SupervisorTest, InvalidSignatureRefusalDropsSessionsOnlyForTheWindow) {
  enrol();
  portal_.script_answer(dev::HeartbeatForm::Sessions,
                        dev::DevAnswer{401, "application/json", R"({"error":"invalid_signature"})"},
                        2);
  auto s = settings();
  s.refusal_fallback = 300ms;
  start(std::move(s));
  // Refused with sessions, then sent without; after the window sessions come back, are refused
  // again (the debug event this time) and dropped again.
  ASSERT_TRUE(eventually([&] {
    const auto beats = portal_.heartbeats();
    int refused = 0;
    for (const auto& b : beats)
      refused += b.status == 401 ? 1 : 0;
    // Waits until both scripted refusals are used and the latest beat was accepted.
    return refused == 2 && beats.back().status == 200;
  }));
  const auto beats = portal_.heartbeats();
  EXPECT_TRUE(beats[0].sessions_json.has_value());
  EXPECT_EQ(beats[0].status, 401);
  EXPECT_FALSE(beats[1].sessions_json.has_value());
  EXPECT_EQ(beats[1].status, 200);
  int first_refusal_events = 0;
  for (const auto& text : capture_.texts()) {
    if (text.rfind("the portal refused the heartbeat with sessions (", 0) == 0)
      ++first_refusal_events;
  }
  EXPECT_EQ(first_refusal_events, 1);
  EXPECT_TRUE(
      logged(capture_, "the portal refused the heartbeat with sessions again (invalid_signature)"));
}

// A 400 with an error code other than the ones that trigger fallback counts as an ordinary
// failure: the retry still carries sessions.
TEST_F(SupervisorTest, OtherRefusalsAreFailuresWithoutFallback) {
  enrol();
  portal_.script_answer(dev::HeartbeatForm::Any,
                        dev::DevAnswer{400, "application/json", R"({"error":"bad_thing"})"}, 1);
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  EXPECT_TRUE(logged(capture_, "heartbeat failed (portal answered bad_thing)"));
  const auto beats = portal_.heartbeats();
  EXPECT_TRUE(beats.back().sessions_json.has_value());
}

// A name change is saved without restarting, while a change of mode and allow-list is saved and
// restarts the endpoint, closing the old handle once.
TEST_F(SupervisorTest, ChangedModeIsSavedAndRestartsTheEndpoint) {
  enrol();
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  ASSERT_EQ(world_->start_list().size(), 1u);

  // A name-only change is saved without a restart.
  ASSERT_TRUE(
      portal_.put_agent(Json::parse(R"({"agent_id":")" + agent_id_ + R"(","name":"desk"})")));
  ASSERT_TRUE(eventually([&] {
    auto st = read_state(dir_.path);
    return st && st->has_value() && (*st)->name == "desk";
  }));
  EXPECT_EQ(world_->start_list().size(), 1u);

  ASSERT_TRUE(portal_.put_agent(Json::parse(
      R"({"agent_id":")" + agent_id_ + R"(","mode":"gateway","allow":["10.0.0.0/8:22/tcp"]})")));
  ASSERT_TRUE(eventually([&] { return world_->start_list().size() == 2; }));
  const auto second = world_->start_list()[1];
  EXPECT_EQ(second.mode, "gateway");
  EXPECT_EQ(second.allow, std::vector<std::string>{"10.0.0.0/8:22/tcp"});
  EXPECT_EQ(world_->closed.load(), 1);
  auto saved = read_state(dir_.path);
  ASSERT_TRUE(saved && saved->has_value());
  EXPECT_EQ((*saved)->mode, "gateway");
  EXPECT_TRUE(logged(capture_, "configuration changed; restarting the tunnel endpoint"));

  // An unknown mode and a forbidden allow-list are refused field by field.
  ASSERT_TRUE(portal_.put_agent(
      Json::parse(R"({"agent_id":")" + agent_id_ +
                  R"(","mode":"Gateway","allow":["0.0.0.0/0:1-65535/tcp"],"name":"den"})")));
  // The bad mode (wrong letter case) and the allow-list for every address and port are each
  // refused, but the name in the same answer is still saved.
  ASSERT_TRUE(eventually([&] {
    auto st = read_state(dir_.path);
    return st && st->has_value() && (*st)->name == "den";
  }));
  EXPECT_TRUE(logged(capture_, "portal sent an unknown mode, ignored"));
  EXPECT_TRUE(logged(capture_, "portal sent an invalid allow-list, ignored"));
  saved = read_state(dir_.path);
  EXPECT_EQ((*saved)->mode, "gateway");
  EXPECT_EQ((*saved)->allow, std::vector<std::string>{"10.0.0.0/8:22/tcp"});
  // Neither refused field caused a restart.
  EXPECT_EQ(world_->start_list().size(), 2u);
}

// Revocation ends the run with Revoked, deletes the key and state.json, closes the endpoint once
// and leaves a revoked status that still names the agent and its last heartbeat.
TEST_F(SupervisorTest, RevocationWipesTheKeyAndStateAndLeavesRevoked) {
  enrol();
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  const auto last = status()->last_heartbeat;
  ASSERT_TRUE(portal_.revoke(agent_id_));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  ASSERT_TRUE(*outcome()) << outcome()->error().display();
  EXPECT_EQ(outcome()->value(), AgentOutcome::Revoked);
  EXPECT_FALSE(std::filesystem::exists(agent_key_path(dir_.path)));
  EXPECT_FALSE(std::filesystem::exists(state_path(dir_.path)));
  const auto shown = status().value();
  EXPECT_EQ(shown.state, "revoked");
  EXPECT_EQ(shown.agent_id, std::optional<std::string>(agent_id_));
  EXPECT_TRUE(shown.last_heartbeat.has_value());
  (void)last;
  EXPECT_EQ(world_->closed.load(), 1);
  EXPECT_TRUE(logged(capture_, "the portal revoked this agent; wiping state and stopping"));
}

// Once the binding folder is deleted, neither the name change nor the revocation may recreate it,
// and no write errors are logged.
TEST_F(SupervisorTest, ARemovedBindingFolderIsNotWrittenAgain) {
  enrol();
  start(settings());
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  // The folder goes away, then the portal changes the configuration and revokes the agent. The
  // supervisor may be writing into the folder at that moment: delete until it is gone.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(dir_.path, ec);
    return !std::filesystem::exists(dir_.path);
  }));
  ASSERT_TRUE(
      portal_.put_agent(Json::parse(R"({"agent_id":")" + agent_id_ + R"(","name":"gone"})")));
  // Waits two more heartbeats so at least one answer after the change has been handled before the
  // revocation.
  const auto seen = portal_.heartbeats().size();
  ASSERT_TRUE(eventually([&] { return portal_.heartbeats().size() >= seen + 2; }));
  ASSERT_TRUE(portal_.revoke(agent_id_));
  ASSERT_TRUE(eventually([&] { return ended(); }));
  ASSERT_TRUE(*outcome()) << outcome()->error().display();
  EXPECT_EQ(outcome()->value(), AgentOutcome::Revoked);
  EXPECT_FALSE(std::filesystem::exists(dir_.path));
  EXPECT_FALSE(logged(capture_, "cannot save state.json"));
  EXPECT_FALSE(logged(capture_, "cannot write status.json"));
}

TEST_F(SupervisorTest, SessionsAreReportedThenForgottenOrKeptWhenRejected) {
  enrol();
  {
    // The guard is dropped at the end of this block, leaving an ended tunnel the supervisor still
    // has to report.
    auto ended_tunnel = registry_.register_tunnel("node-a", "alice", std::nullopt, "10.0.0.5", 22,
                                                  "tcp", ConnectionHandle{});
  }  // released: an ended tunnel waiting for the portal
  // Stays open until the test ends, so later heartbeats keep reporting it.
  auto open_tunnel = registry_.register_tunnel("node-b", "bob", std::string("Bob B"), "db.lan",
                                               5432, "tcp", ConnectionHandle{});
  // The portal rejects the sessions of one heartbeat; the ended one is kept and sent again.
  portal_.reject_sessions(1);
  start(settings());

  // Reported keys empty means the ended session was finally accepted and forgotten.
  ASSERT_TRUE(eventually([&] { return registry_.session_list({}).reported_keys.empty(); }));
  EXPECT_TRUE(logged(
      capture_, "the portal rejected the sessions of this heartbeat (1 ended kept, 0 given up)"));
  const auto beats = portal_.heartbeats();
  ASSERT_GE(beats.size(), 2u);
  // The rejected heartbeat and the one after it both carry both sessions, in registration order.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto sessions = Json::parse(beats[i].sessions_json.value());
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0]["sub"], "alice");
    EXPECT_EQ(sessions[1]["sub"], "bob");
  }
  // The open tunnel is reported on, and shown in status.json.
  ASSERT_TRUE(eventually([&] { return portal_.heartbeats().size() >= 3; }));
  const auto later = Json::parse(portal_.heartbeats().back().sessions_json.value());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0]["sub"], "bob");
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return s && s->active_tunnels.size() == 1;
  }));
  const auto tunnel = status()->active_tunnels[0];
  EXPECT_EQ(tunnel.user, "Bob B");
  EXPECT_EQ(tunnel.target, "db.lan:5432");
}

// The relay stays refused: after 30 ms the supervisor asks the transport to recheck, after 400 ms
// it restarts the endpoint, and the 1 h restart backoff stops any third start.
TEST_F(SupervisorTest, RelayWatchRechecksThenRestartsAndResetsOnConnect) {
  enrol();
  world_->set_relays({RelayStatus{kRelay, std::string("refused"), false}});
  auto s = settings();
  s.heartbeat_interval = 1h;
  s.relay_recheck_after = 30ms;
  s.relay_restart_after = 400ms;
  s.relay_restart_backoff_min = 1h;
  s.relay_restart_backoff_max = 1h;
  start(std::move(s));

  // Second start means the relay-driven restart happened; closed is 1 from closing the first
  // endpoint.
  ASSERT_TRUE(eventually([&] { return world_->start_list().size() == 2; }));
  EXPECT_GE(world_->network_changes.load(), 1);
  EXPECT_EQ(world_->closed.load(), 1);
  EXPECT_TRUE(logged(capture_, "no home relay connected for 0 s; asking the transport"));
  EXPECT_TRUE(
      logged(capture_, "no home relay connected for too long; restarting the tunnel endpoint"));
  EXPECT_TRUE(logged(capture_, std::string("relay=") + kRelay + " error=refused"));
  // The reachability probe runs on its own, so it is polled for rather than checked once.
  ASSERT_TRUE(eventually([&] {
    return logged(capture_,
                  "relay reachability from this machine: 127.0.0.1:1 -> 127.0.0.1:1; TCP to "
                  "127.0.0.1:1 failed after");
  }));

  // Once connected the supervisor logs it and status.json names the relay without the trailing
  // slash.
  world_->set_relays({RelayStatus{kRelay, std::nullopt, true}});
  ASSERT_TRUE(eventually([&] { return logged_first(capture_, "home relay connected"); }));
  ASSERT_TRUE(eventually([&] {
    auto st = status();
    return st && st->relay == std::optional<std::string>("http://127.0.0.1:1");
  }));
  // Losing the relay is logged, and the hour-long restart wait keeps the endpoint from starting a
  // third time.
  world_->set_relays({RelayStatus{kRelay, std::string("lost"), false}});
  ASSERT_TRUE(eventually([&] { return logged_first(capture_, "home relay disconnected"); }));
  // The restart wait grew to an hour: no third start.
  EXPECT_EQ(world_->start_list().size(), 2u);
}

// Adding a local address while connected triggers exactly one recheck, and the log lists the old
// and new addresses.
TEST_F(SupervisorTest, ChangedAddressesAskTheTransportToRecheck) {
  enrol();
  auto s = settings();
  s.heartbeat_interval = 1h;
  start(std::move(s));
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
  world_->set_addresses({asio::ip::make_address("192.0.2.7"), asio::ip::make_address("::1")});
  ASSERT_TRUE(eventually([&] { return world_->network_changes.load() == 1; }));
  EXPECT_TRUE(logged(capture_, "before=192.0.2.7 now=192.0.2.7, ::1"));
}

// While every start fails, restarts keep being tried within 30–60 ms and a heartbeat the portal
// answers still leaves the state connecting; once starts succeed one endpoint is alive and the
// state becomes connected.
TEST_F(SupervisorTest, AnEndpointThatFailedToStartIsRetriedAndNotShownConnected) {
  enrol();
  world_->fail_always = true;
  auto s = settings();
  s.heartbeat_interval = 20ms;
  s.relay_restart_backoff_min = 30ms;
  s.relay_restart_backoff_max = 60ms;
  start(std::move(s));

  ASSERT_TRUE(eventually([&] { return world_->start_list().size() >= 3; }));
  ASSERT_TRUE(eventually([&] {
    auto st = status();
    return st && st->last_heartbeat.has_value();
  }));
  EXPECT_EQ(status_state(), "connecting");  // answered, but no endpoint
  EXPECT_TRUE(logged(capture_, "cannot start the tunnel endpoint: no transport today"));

  world_->fail_always = false;
  ASSERT_TRUE(eventually([&] { return world_->live.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return status_state() == "connected"; }));
}

// The reason a heartbeat line gives for carrying no home relay never contradicts the relays it
// lists.
TEST(NoHomeRelayReason, AgreesWithTheRelaysOfThatHeartbeat) {
  // The first relay is not connected and the second, which is not this link's relay, is; down has
  // one relay with an error.
  const std::vector<RelayStatus> connected = {{"https://a.test/", std::nullopt, false},
                                              {"https://b.test/", std::nullopt, true}};
  const std::vector<RelayStatus> down = {{"https://a.test/", std::string("refused"), false}};
  const struct {
    bool left_out;
    std::optional<std::vector<RelayStatus>> relays;
    const char* reason;
  } cases[] = {
      {false, std::nullopt, "none connected"},
      {false, std::vector<RelayStatus>{}, "none connected"},
      {false, down, "none connected"},
      {false, connected, "the connected relay is none of this link's"},
      {true, connected, "left out: the portal refused it"},
      {true, down, "left out: the portal refused it"},
  };
  // left_out takes precedence over whatever the relays show; without it a connected relay that is
  // not the link's gets its own reason and anything else is "none connected".
  for (const auto& c : cases) {
    EXPECT_EQ(no_home_relay_reason(c.left_out, c.relays), c.reason)
        << relay_summary(c.relays) << " left out " << c.left_out;
  }
}

// A copy shares its state with the original: firing the original from another thread wakes both
// waiters on the copy, and firing again adds nothing.
TEST(StopSignal, FiresOnceForEveryWaiterAndCopy) {
  StopSignal signal;
  StopSignal copy = signal;
  EXPECT_FALSE(copy.fired());
  asio::io_context io;
  int woken = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [copy, &woken]() -> asio::awaitable<void> {
          co_await copy.wait();
          ++woken;
        },
        asio::detached);
  }
  // io.run keeps going until both waiting coroutines have resumed and finished.
  std::thread runner([&] { io.run(); });
  std::thread firer([&] { signal.fire(); });
  firer.join();
  signal.fire();  // again: nothing more
  runner.join();
  // Read after join, so the increments on the runner thread are visible here.
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(copy.fired());
}

// ---- Relay probe ------------------------------------------------------------------------------

TEST(RelayProbe, SplitsHostAndPortFromTheUrlText) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
  };
  // http gives port 80, any other or missing scheme 443; a trailing :port is split off only when
  // it is a number up to 65535, so invalid, empty, bracketed IPv6 and multi-colon hosts stay whole
  // in the host.
  const Case cases[] = {
      {"http://relay.example", "relay.example", 80},
      {"HTTP://relay.example/path", "relay.example", 80},
      {"https://relay.example/", "relay.example", 443},
      {"stun://relay.example", "relay.example", 443},
      {"relay.example/x:9", "relay.example", 443},
      {"https://relay.example:8443/", "relay.example", 8443},
      {"https://relay.example:+8443", "relay.example", 8443},
      {"https://relay.example:70000", "relay.example:70000", 443},
      {"https://relay.example:12ab", "relay.example:12ab", 443},
      {"https://relay.example:", "relay.example:", 443},
      {"https://[::1]:443/", "[::1]:443", 443},
      {"http://a:b:80", "a:b:80", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(probe_address(c.url), (ProbeAddress{c.host, c.port}));
  }
}

TEST(RelayProbe, DescribesConnectedRefusedAndUnresolvedTargets) {
  asio::io_context io;
  // Port 0 makes the system pick a free port, read back just below.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  const std::string connected = probe_target("http://127.0.0.1:" + std::to_string(port) + "/");
  const std::string prefix = "127.0.0.1:" + std::to_string(port) +
                             " -> 127.0.0.1:" + std::to_string(port) + "; TCP connected in ";
  EXPECT_EQ(connected.substr(0, prefix.size()), prefix) << connected;

  // Closing the acceptor makes the same port refuse the connection.
  acceptor.close();
  const std::string refused = probe_target("http://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(refused.find("; TCP to 127.0.0.1:" + std::to_string(port) + " failed after "),
            std::string::npos)
      << refused;

  // The bracketed host keeps its ":443" as part of the name, so it does not resolve.
  const std::string unresolved = probe_target("https://[::1]:443/");
  EXPECT_EQ(unresolved.rfind("[::1]:443:443 does not resolve here (", 0), 0u) << unresolved;
}

// With no state the defaults apply; a state naming a portal gives that URL without its trailing
// slash; each call builds its own portal and tunnel registry; a broken state falls back to the
// default portal.
TEST(SupervisorSettings, ReadsThePortalFromTheStateAndFallsBackToTheDefault) {
  // The process id in the name keeps parallel test runs apart.
  const auto root = std::filesystem::temp_directory_path() /
                    ("wendrel-sup-settings-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  StateDir dir{root, false};

  auto none = supervisor_settings(dir);
  EXPECT_EQ(none.portal->base(), std::string(default_portal_url()));
  EXPECT_EQ(none.heartbeat_interval, 30s);
  EXPECT_EQ(none.watch_period, 5s);
  EXPECT_EQ(none.relay_restart_backoff_max, 600s);
  EXPECT_TRUE(none.heartbeat_jitter);

  State state;
  state.agent_id = std::string(64, 'a');
  state.portal_url = "https://portal.test/base/";
  ASSERT_TRUE(write_state(root, state));
  auto named = supervisor_settings(dir);
  EXPECT_EQ(named.portal->base(), "https://portal.test/base");
  auto twin = supervisor_settings(dir);
  // Two calls on the same folder give different portal objects.
  EXPECT_NE(named.portal.get(), twin.portal.get());
  // The guard keeps the tunnel open while the registries are compared.
  auto guard =
      named.tunnels.register_tunnel("n", "s", std::nullopt, "h", 1, "tcp", ConnectionHandle{});
  EXPECT_EQ(named.tunnels.open_tunnels().size(), 1u);
  EXPECT_TRUE(twin.tunnels.open_tunnels().empty());

  // Malformed state.json is not an error here: the default portal is used.
  std::ofstream(state_path(root)) << "{broken";
  EXPECT_EQ(supervisor_settings(dir).portal->base(), std::string(default_portal_url()));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace wendrel
