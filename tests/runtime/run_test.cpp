/*
 * Tests for the runner that serves every binding folder under a state directory. Each fixture puts
 * an in-memory dev portal on a loopback TestServer, writes binding folders under a temporary
 * root's "links" folder, and runs the service or console runner as a coroutine on an io_context
 * with two threads. The supervisors' endpoints are FakeHandles that count themselves in a shared
 * FakeWorld. The tests watch the runner only from outside: captured log events, the status files
 * it writes, the FakeWorld counters and the notices answered through the NoticeQueue. The last
 * tests drive a NoticeQueue's sender and receiver by hand, without a runner.
 */
#include "runtime/run.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_stop.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/hex.hpp"
#include "support/log.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/temp_dir.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestServer;

// The relay URL written into every binding and registered with the portal. The fake starter never
// dials it, and the fast settings put relay checks an hour out.
constexpr const char* kRelay = "http://127.0.0.1:1/";

// Shared through a shared_ptr by the test and every FakeHandle. Its fields are atomic because the
// io_context's two threads and the test thread all touch them. live counts handles not yet
// destroyed, closing counts close() calls in progress, and overlapping_close latches once two
// closes were in progress together.
struct FakeWorld {
  std::atomic<int> live{0};
  std::atomic<int> closing{0};
  std::atomic<bool> overlapping_close{false};
};

// What the fake starter returns in place of a real endpoint. The constructor and destructor keep
// live equal to the number of handles in existence, so a count of zero means every handle was
// destroyed, not merely closed.
class FakeHandle final : public AgentHandle {
 public:
  explicit FakeHandle(std::shared_ptr<FakeWorld> world) : world_(std::move(world)) {
    ++world_->live;
  }
  ~FakeHandle() override { --world_->live; }
  // Stays closing across a suspension, so that a close running beside it is seen.
  asio::awaitable<void> close() override {
    // The count goes up before the suspension and down after it, so a second close entered during
    // the 5 ms pause makes the count reach 2 and sets the flag.
    if (++world_->closing > 1) world_->overlapping_close = true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor, 5ms);
    // The timer's error goes into `ignored` rather than being thrown, so a cancelled pause still
    // reaches the decrement below.
    asio::error_code ignored;
    auto pausing = pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(pausing);
    --world_->closing;
  }
  std::vector<RelayStatus> relay_status() const override { return {}; }
  std::vector<asio::ip::address> local_addresses() const override {
    // An address from the range reserved for documentation, so it matches no real interface.
    return {asio::ip::make_address("192.0.2.7")};
  }
  asio::awaitable<void> network_change() override { co_return; }

 private:
  std::shared_ptr<FakeWorld> world_;
};

// How many events contain every one of `parts`.
int count_logged(const log::Capture& capture, const std::vector<std::string>& parts) {
  // Counts matching events, not occurrences. An event holding every part counts once, and an empty
  // `parts` list matches every event.
  int found = 0;
  for (const auto& text : capture.texts()) {
    bool all = true;
    for (const auto& part : parts)
      all = all && text.find(part) != std::string::npos;
    if (all) ++found;
  }
  return found;
}

class RunTest : public ::testing::Test {
 protected:
  // The portal's routes are mounted before the server starts, as TestServer::start requires.
  // capture_ is declared first, so it is already recording when anything here logs.
  RunTest() : portal_(dev::DevPortalStore::in_memory()), world_(std::make_shared<FakeWorld>()) {
    portal_.mount(server_.http(), /*admin=*/true);
    server_.start();
    // test_root has already removed what an earlier run left; the links folder is made fresh here.
    root_ = test::test_root("wendrel-run");
    std::filesystem::create_directories(root_ / "links");
    state_dir_.path = root_;
  }

  // Threads exist only after start(). Each join returns once io_.run has no work left, which needs
  // the runner to end after the stop fires. Only then is the folder removed.
  ~RunTest() override {
    stop_.fire();
    for (auto& t : threads_)
      t.join();
    std::filesystem::remove_all(root_);
  }

  // A usable binding folder, known to the dev portal; returns its agent id.
  std::string add_binding() {
    // A fresh key per binding. The agent id is the hex of its public key and also names the
    // binding's folder.
    const SigningKeyPair key = SigningKeyPair::generate();
    const std::string id = to_hex(key.public_key());
    auto added = test::put_test_agent(portal_, id, kRelay);
    EXPECT_TRUE(added) << added.error().display();
    const auto dir = root_ / "links" / id;
    std::filesystem::create_directories(dir);
    // The binding points back at this server's portal and trusts this portal's signing key.
    auto written = test::write_test_binding(dir, key, portal_.signing_key(), kRelay, server_.url());
    EXPECT_TRUE(written) << written.error().display();
    return id;
  }

  // Called by the runner once for each binding's state directory. Only the starter differs from
  // the shared fast settings: every supervisor gets a FakeHandle counted in the same world.
  SettingsBuilder builder() {
    return [this](const StateDir& dir) {
      SupervisorSettings s = test::fast_supervisor_settings(dir, server_.url());
      // The starter holds its own reference to the world, so it does not capture the fixture.
      auto world = world_;
      s.starter = std::make_shared<const EndpointStarter>(
          [world](const SigningKeyPair&, const EndpointConfig&,
                  TunnelRegistry) -> asio::awaitable<Result<std::unique_ptr<AgentHandle>>> {
            co_return std::unique_ptr<AgentHandle>(std::make_unique<FakeHandle>(world));
          });
      return s;
    };
  }

  void start(bool console = false) {
    // sender_ is kept so tests can hand link and removal notices to the running service. The
    // receiver sits in a shared_ptr and is moved out only when the body runs.
    NoticeQueue queue = notice_queue();
    sender_.emplace(queue.sender);
    auto receiver = std::make_shared<NoticeReceiver>(std::move(queue.receiver));
    auto body = [this, receiver, console]() -> asio::awaitable<void> {
      auto running =
          console ? run_bindings_console(100ms, state_dir_, std::move(*receiver), stop_, builder())
                  : run_bindings_service(100ms, state_dir_, std::move(*receiver), stop_, builder());
      Result<AgentOutcome> result = co_await std::move(running);
      std::lock_guard<std::mutex> hold(mutex_);
      outcome_ = std::move(result);
    };
    // A throw escaping the runner becomes a failed outcome, so tests waiting on outcome() fail at
    // once instead of running out their time limit.
    asio::co_spawn(io_, std::move(body), [this](std::exception_ptr error) {
      if (!error) return;
      std::lock_guard<std::mutex> hold(mutex_);
      outcome_ = fail(Error("the runner threw"));
    });
    // Two threads run the io_context, so supervisors can run truly side by side; overlapping_close
    // depends on this.
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io_.run(); });
  }

  std::optional<Result<AgentOutcome>> outcome() {
    std::lock_guard<std::mutex> hold(mutex_);
    return outcome_;
  }

  // times = 2 checks that a binding was started again after its first start.
  bool started(const std::string& id, int times = 1) {
    return count_logged(capture_, {"starting the binding", "binding=" + id}) >= times;
  }

  // The runner stopped the binding because its folder left, or (when the supervisor noticed
  // first and ended on its own) reaped it.
  bool left_or_ended(const std::string& id) {
    // Exactly one of the two events must be logged for that id; either one means its supervisor is
    // gone.
    return count_logged(capture_, {"the binding left this computer; stopping its endpoint",
                                   "binding=" + id}) == 1 ||
           count_logged(capture_, {"the binding's supervisor ended: ", "binding=" + id}) == 1;
  }

  // Reads the aggregate status at the root. It gives "" when there is none or it cannot be read,
  // which callers tell apart from "not-enrolled".
  std::string top_state() {
    auto read = read_status(root_);
    if (!read || !*read) return "";
    return (*read)->state;
  }

  // Stops the runner and checks that it ended with success and closed every endpoint.
  void stop_and_check() {
    // live must be zero once the outcome is in: every endpoint was destroyed before the runner
    // returned.
    stop_.fire();
    ASSERT_TRUE(eventually([this] { return outcome().has_value(); }));
    auto result = *outcome();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, AgentOutcome::Stopped);
    EXPECT_EQ(world_->live.load(), 0);
  }

  log::Capture capture_;
  TestServer server_;
  dev::DevPortal portal_;
  std::shared_ptr<FakeWorld> world_;
  std::filesystem::path root_;
  StateDir state_dir_;
  StopSignal stop_;
  std::optional<NoticeSender> sender_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::optional<Result<AgentOutcome>> outcome_;
};

TEST_F(RunTest, ServesAUsableBindingAndWritesTheAggregate) {
  const std::string id = add_binding();
  start();
  ASSERT_TRUE(eventually([&] { return started(id); }));
  // The binding's own status and an aggregate past "not-enrolled" both show that the runner took
  // it up.
  ASSERT_TRUE(eventually([&] {
    auto own = read_status(root_ / "links" / id);
    return own && *own && top_state() != "" && top_state() != "not-enrolled";
  })) << top_state();
  EXPECT_EQ(world_->live.load(), 1);
  stop_and_check();
}

TEST_F(RunTest, NoBindingWritesNotEnrolled) {
  start();
  ASSERT_TRUE(eventually([&] { return top_state() == "not-enrolled"; }));
  stop_and_check();
}

TEST_F(RunTest, ServesAtMostEightAndTheNinthWhenOneLeaves) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i)
    ids.push_back(add_binding());
  // After sorting, the first eight ids are the ones expected to be served and the last is the one
  // passed over.
  std::sort(ids.begin(), ids.end());
  start();
  // Two of these events mean the ninth was passed over in at least two passes, so its absence
  // below is settled and not a race.
  ASSERT_TRUE(eventually([&] {
    return count_logged(capture_, {"more than 8 bindings on disk; this one is not served",
                                   "binding=" + ids[8]}) >= 2;
  }));
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(started(ids[static_cast<std::size_t>(i)])) << i;
  EXPECT_FALSE(started(ids[8]));
  EXPECT_EQ(world_->live.load(), 8);

  // The supervisor may write into the folder during removal, so removal is retried until the
  // folder is gone.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(root_ / "links" / ids[0], ec);
    return !std::filesystem::exists(root_ / "links" / ids[0]);
  }));
  // Freeing a slot lets the ninth binding be started.
  ASSERT_TRUE(eventually([&] { return started(ids[8]); }));
  EXPECT_TRUE(left_or_ended(ids[0]));
  stop_and_check();
}

TEST_F(RunTest, FoldersAddedAndRemovedByAnotherProcess) {
  start();
  ASSERT_TRUE(eventually([&] { return top_state() == "not-enrolled"; }));
  const std::string id = add_binding();
  ASSERT_TRUE(eventually([&] { return started(id) && world_->live.load() == 1; }));

  // The supervisor may be writing into the folder at that moment: delete until it is gone.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    std::filesystem::remove_all(root_ / "links" / id, ec);
    return !std::filesystem::exists(root_ / "links" / id);
  }));
  ASSERT_TRUE(eventually([&] { return left_or_ended(id) && world_->live.load() == 0; }));
  stop_and_check();
}

TEST_F(RunTest, StaleFolderCleanupKeepsRevokedAndLinkedFolders) {
  struct Case {
    const char* what;
    bool write_state;
    const char* status;  // nullptr: no status.json
    bool stays;
  };
  // Every case first loses agent.key below. Only a "revoked" status or a state.json still present
  // keeps the folder.
  const Case cases[] = {
      {"emptied by an interrupted removal", false, nullptr, false},
      {"a status that is not revoked", false, "stopped", false},
      {"revoked, kept for the window program", false, "revoked", true},
      {"state.json still there", true, nullptr, true},
  };
  for (const Case& c : cases) {
    const std::string id = add_binding();
    const auto dir = root_ / "links" / id;
    std::filesystem::remove(agent_key_path(dir));
    if (!c.write_state) std::filesystem::remove(state_path(dir));
    if (c.status) {
      Status status;
      status.state = c.status;
      ASSERT_TRUE(write_status(dir, status)) << c.what;
    }
    // Called directly, without a running runner.
    clean_stale_binding(state_dir_, id);
    EXPECT_EQ(std::filesystem::exists(dir), c.stays) << c.what;
  }
  // A malformed agent id or a missing folder is no event.
  clean_stale_binding(state_dir_, "../x");
  clean_stale_binding(state_dir_, std::string(64, 'e'));
  EXPECT_EQ(count_logged(capture_, {"a stale binding folder could not be removed"}), 0);
}

// A link the runner no longer serves (its key gone or unreadable, its state broken) does not go
// on showing "connected": it shows "offline" with its last heartbeat, the others are untouched.
TEST_F(RunTest, ALinkThatIsNoLongerServedShowsOffline) {
  const std::string kept = add_binding();
  const std::string no_key = add_binding();
  const std::string bad_key = add_binding();
  const std::string bad_state = add_binding();
  start();
  // nullopt when the status is missing or unreadable, so the polling below simply tries again.
  const auto state_of = [this](const std::string& id) -> std::optional<Status> {
    auto read = read_status(root_ / "links" / id);
    if (!read || !*read) return std::nullopt;
    return **read;
  };
  for (const std::string& id : {kept, no_key, bad_key, bad_state}) {
    ASSERT_TRUE(eventually([&] {
      auto shown = state_of(id);
      return shown && shown->state == "connected";
    })) << id;
  }
  // Kept so the agent id can be compared after the link goes offline.
  const auto connected = state_of(no_key);

  // Three ways to stop serving a link: a missing key, a key of the wrong length and a state.json
  // that is not JSON.
  std::filesystem::remove(agent_key_path(root_ / "links" / no_key));
  testing::write_text(agent_key_path(root_ / "links" / bad_key), "short");
  testing::write_text(state_path(root_ / "links" / bad_state), "{broken");
  for (const std::string& id : {no_key, bad_key, bad_state}) {
    ASSERT_TRUE(eventually([&] {
      auto shown = state_of(id);
      return shown && shown->state == "offline";
    })) << id;
    EXPECT_TRUE(state_of(id)->last_heartbeat.has_value()) << id;
  }
  EXPECT_EQ(state_of(no_key)->agent_id, connected->agent_id);
  EXPECT_EQ(state_of(kept)->state, "connected");
  stop_and_check();
}

TEST_F(RunTest, LinkedNoticeRestartsTheBinding) {
  const std::string id = add_binding();
  start();
  ASSERT_TRUE(eventually([&] { return started(id) && world_->live.load() == 1; }));
  ASSERT_TRUE(hand_link_to_service(*sender_, id));
  // A second start event for the same id shows the restart.
  ASSERT_TRUE(eventually([&] { return started(id, 2); }));
  EXPECT_EQ(
      count_logged(capture_, {"linked again; restarting this binding's endpoint", "binding=" + id}),
      1);
  // A notice for a binding without a supervisor only runs a pass.
  const std::string unknown(64, 'a');
  ASSERT_TRUE(hand_link_to_service(*sender_, unknown));
  // A removal queued behind it is answered only once the notice has been handled; its own
  // "no such binding to remove" is then the one event about that id.
  auto removed = hand_removal_to_service(*sender_, unknown);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(*removed);
  // One event in all for this id: the link notice for an unknown binding logged nothing about it.
  EXPECT_EQ(count_logged(capture_, {"binding=" + unknown}), 1);
  EXPECT_EQ(world_->live.load(), 1);
  stop_and_check();
}

TEST_F(RunTest, RemovalNoticeRemovesAndAnswers) {
  const std::string id = add_binding();
  start();
  ASSERT_TRUE(eventually([&] { return started(id) && world_->live.load() == 1; }));

  // The answer comes after the work is done: the folder is gone and its endpoint destroyed by the
  // time the reply arrives.
  auto removed = hand_removal_to_service(*sender_, id);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(root_ / "links" / id));
  EXPECT_EQ(world_->live.load(), 0);
  EXPECT_EQ(count_logged(capture_, {"removed from this computer", "binding=" + id}), 1);

  // A second removal of the same id answers false and logs its own event.
  auto again = hand_removal_to_service(*sender_, id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);
  EXPECT_EQ(count_logged(capture_, {"no such binding to remove", "binding=" + id}), 1);

  // A malformed id is an error for the asker, and the service logs it once.
  auto malformed = hand_removal_to_service(*sender_, "../x");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().display().find("not an agent id"), std::string::npos)
      << malformed.error().display();
  EXPECT_EQ(count_logged(capture_, {"could not remove the binding: "}), 1);
  stop_and_check();
}

TEST_F(RunTest, StopEndsEverySupervisorInTurn) {
  for (int i = 0; i < 3; ++i)
    add_binding();
  start();
  ASSERT_TRUE(eventually([&] { return world_->live.load() == 3; }));
  stop_and_check();
  // Stop closes the endpoints one after another; no two closes were ever in progress together.
  EXPECT_FALSE(world_->overlapping_close.load());
  // Once the runner has ended, the queue refuses notices.
  ASSERT_TRUE(eventually([&] {
    auto handed = hand_link_to_service(*sender_, std::string(64, 'b'));
    return !handed && handed.error().display() == "the service is stopping";
  }));
}

// Ctrl-C, a process supervisor's SIGTERM and a closed terminal's SIGHUP (the platform's list)
// stop the console runner.
class ConsoleStopTest : public RunTest, public ::testing::WithParamInterface<int> {};

// Two bindings, so the stop has more than one close to order.
TEST_P(ConsoleStopTest, TheSignalStopsTheConsoleRunnerInOrder) {
  for (int i = 0; i < 2; ++i)
    add_binding();
  start(/*console=*/true);
  ASSERT_TRUE(eventually([&] { return world_->live.load() == 2; }));
  // The runner watches the signal from its start on: it ends the run, not the process.
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(eventually([this] { return outcome().has_value(); }));
  auto result = *outcome();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, AgentOutcome::Stopped);
  EXPECT_EQ(world_->live.load(), 0);
  EXPECT_FALSE(world_->overlapping_close.load());
}

INSTANTIATE_TEST_SUITE_P(Signals, ConsoleStopTest,
                         ::testing::ValuesIn(platform::console_stop_signals()),
                         [](const ::testing::TestParamInfo<int>& signal) {
                           // Names each instance after the signal's abbreviation.
                           return std::string(sigabbrev_np(signal.param));
                         });

TEST(NoticeQueueTest, RemovalDroppedUnansweredOrReceiverGone) {
  NoticeQueue queue = notice_queue();
  // A notice still queued when the receiver goes: its reply is dropped unanswered.
  std::promise<Result<bool>> answered;
  // The asker blocks in hand_removal_to_service until its reply comes or is dropped, so it runs on
  // its own thread.
  std::thread asker(
      [&] { answered.set_value(hand_removal_to_service(queue.sender, std::string(64, 'c'))); });
  // Waiting for the notice to be queued makes sure the receiver is dropped with the notice still
  // in it.
  ASSERT_TRUE(eventually([&] { return queue.receiver.has_notice(); }));
  { NoticeReceiver gone = std::move(queue.receiver); }
  auto result = answered.get_future().get();
  asker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the service did not finish the removal in time");

  // With the receiver gone, the sender refuses at once instead of waiting.
  auto refused = hand_removal_to_service(queue.sender, std::string(64, 'c'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the service is stopping");
}

TEST(NoticeQueueTest, AnswerAfterTheAskerGaveUpIsDropped) {
  NoticeQueue queue = notice_queue();
  // The 10 ms limit ends the wait because nothing is receiving.
  auto result = hand_removal_to_service(queue.sender, std::string(64, 'd'), 10ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the service did not finish the removal in time");
  auto notice = queue.receiver.try_receive();
  ASSERT_TRUE(notice && notice->reply);
  // The notice stays queued after the asker gave up, and its reply reports that nobody took the
  // answer.
  EXPECT_FALSE(notice->reply->send(true));
}

TEST(NoticeQueueTest, ReceiverLearnsWhenEverySenderIsGone) {
  NoticeQueue queue = notice_queue();
  asio::io_context io;
  std::optional<NoticeEvent> seen;
  auto receiver = std::make_shared<NoticeReceiver>(std::move(queue.receiver));
  auto body = [&, receiver]() -> asio::awaitable<void> {
    // The 20 s deadline only bounds the test; SendersGone is expected long before it.
    auto waiting = receiver->wait_until(std::chrono::steady_clock::now() + 20s, true);
    seen = co_await std::move(waiting);
  };
  asio::co_spawn(io, std::move(body), [](std::exception_ptr) {});
  // The copy outlives the original until the lambda returns, so SendersGone must wait for the last
  // of both.
  std::thread dropper([s = std::optional<NoticeSender>(std::move(queue.sender))]() mutable {
    NoticeSender copy = *s;
    s.reset();
  });
  // Returns once the coroutine has seen the event.
  io.run();
  dropper.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, NoticeEvent::SendersGone);
  EXPECT_TRUE(receiver->senders_gone());
}

}  // namespace
}  // namespace wendrel
