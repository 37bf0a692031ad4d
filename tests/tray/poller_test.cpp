/*
 * Tests the tray's poller, which reads `status.json` from a folder between 500 ms sleeps. It posts
 * a model and a refresh when a reading changes, and a refresh alone when it does not. It shows
 * toasts for tunnels that opened or closed between readings, and a show event when the open marker
 * appears. `run_poller` drives `poll_worker` through its sleep function: it records the events
 * posted since the last sleep, then "tick N", and runs the scripted step for that sleep. The file
 * also covers `paint_fallback`, the `toasts_enabled` switch, and `EventQueue`'s close and wake
 * rules.
 */
#include "tray/poller.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::TempDir;
using testing::write_text;

// Records each toast as "title|body". With `fail` set, every toast reports failure.
class RecordingToaster : public Toaster {
 public:
  bool show(const std::string& title, const std::string& body) override {
    shown.push_back(title + "|" + body);
    return !fail;
  }
  std::vector<std::string> shown;
  bool fail = false;
};

// Names the kind of a posted event, so event sequences can be compared as strings.
std::string kind(const UserEvent& event) {
  if (std::holds_alternative<ModelEvent>(event)) return "model";
  if (std::holds_alternative<RefreshEvent>(event)) return "refresh";
  if (std::holds_alternative<ShowWindowEvent>(event)) return "show";
  return "other";
}

// Builds a connected status file. Tunnel fields are inserted as they are, with no JSON escaping.
std::string status_with(const std::vector<Tunnel>& tunnels) {
  std::string text = R"({"state":"connected","active_tunnels":[)";
  for (std::size_t i = 0; i < tunnels.size(); ++i) {
    if (i > 0) text += ",";
    text += R"({"user":")" + tunnels[i].user + R"(","target":")" + tunnels[i].target +
            R"(","since":")" + tunnels[i].since + "\"}";
  }
  return text + "]}";
}

// Runs the poller on this thread; in its Nth sleep it runs script[N]; in sleep `ticks` the queue
// closes and the poller ends at its next post (the reading of tick `ticks` when that is a
// multiple of 4).
struct PollerRun {
  std::vector<std::string> events;  // per tick: "tick N" then the kinds posted
  RecordingToaster toaster;
};

// Each sleep first drains the queue, so the kinds recorded before "tick N" are the ones posted
// since the previous sleep. The script runs after the queue may have been closed.
void run_poller(PollerSettings settings, int ticks, std::map<int, std::function<void()>> script,
                PollerRun& run) {
  auto queue = std::make_shared<EventQueue>();
  int sleeps = 0;
  auto drain = [&] {
    while (auto event = queue->take())
      run.events.push_back(kind(*event));
  };
  poll_worker(EventProxy(queue), settings, run.toaster, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 500);
    drain();
    ++sleeps;
    run.events.push_back("tick " + std::to_string(sleeps));
    if (sleeps == ticks) queue->close();
    if (auto it = script.find(sleeps); it != script.end()) it->second();
  });
}

TEST(Poller, ToastsForTunnelsThatOpenAndCloseBetweenReadings) {
  TempDir dir;
  const Tunnel a{"ana", "db1", "2025-01-01T00:00:00Z"};
  const Tunnel b{"bo", "db2", "2025-01-01T00:00:00Z"};
  const Tunnel c{"cy", "db3", "2025-01-01T00:00:00Z"};
  write_text(dir / "status.json", status_with({a, b}));
  PollerRun run;
  // A reading is taken at the start and after every fourth tick. The file changed at tick 3 is
  // read after tick 4. The unchanged reading after tick 8 posts only a refresh. The reading after
  // tick 12 meets the closed queue and ends the poller.
  run_poller({dir.path(), std::nullopt, true, 0}, 12,
             {{3,
               [&] {
                 write_text(dir / "status.json", status_with({a, c}));
               }},
              {7, [&] { /* unchanged */ }},
              {10,
               [&] {
                 write_text(dir / "status.json", status_with({c, {"ana", "db1", "later"}}));
               }}},
             run);
  const std::vector<std::string> expected_events = {
      "model",   "refresh", "tick 1",  "tick 2",  "tick 3", "tick 4",  //
      "model",   "refresh", "tick 5",  "tick 6",  "tick 7", "tick 8",  //
      "refresh", "tick 9",  "tick 10", "tick 11", "tick 12"};
  EXPECT_EQ(run.events, expected_events);
  const std::vector<std::string> expected_toasts = {
      "Wendrel|cy connected to db3", "Wendrel|bo disconnected from db2",
      "Wendrel|ana connected to db1",       // its time changed: one new tunnel...
      "Wendrel|ana disconnected from db1",  // ...and one gone
  };
  EXPECT_EQ(run.toaster.shown, expected_toasts);
}

TEST(Poller, ToastsOffStillDeliversReadingsAndFailedToastsAreIgnored) {
  TempDir dir;
  write_text(dir / "status.json", status_with({}));
  for (bool toasts : {false, true}) {
    PollerRun run;
    run.toaster.fail = true;
    // Resets the file, since the previous iteration left ana's tunnel in it.
    write_text(dir / "status.json", status_with({}));
    run_poller({dir.path(), std::nullopt, toasts, 1}, 8,
               {{3,
                 [&] {
                   write_text(dir / "status.json", status_with({{"ana", "db1", ""}}));
                 }}},
               run);
    // Two models: the first reading and the change read after tick 4. After tick 8 the queue is
    // closed.
    EXPECT_EQ(std::count(run.events.begin(), run.events.end(), "model"), 2) << toasts;
    if (toasts) {
      // The toaster fails every toast, yet the readings go on. With the last setting 1, the toast
      // text comes out in German.
      EXPECT_EQ(run.toaster.shown,
                std::vector<std::string>{"Wendrel|ana hat sich mit db1 verbunden"});
    } else {
      EXPECT_TRUE(run.toaster.shown.empty());
    }
  }
}

TEST(Poller, OpenMarkerShowsTheWindowAtTheNextTick) {
  TempDir dir;
  const auto marker = dir / "wendrel-tray-u.open";
  PollerRun run;
  // The marker is checked at every tick, not only at readings: written in sleep 1 it shows the
  // window before tick 2, and in sleep 6 before tick 7. It is removed once shown.
  run_poller({dir.path(), marker, true, 0}, 8,
             {{1, [&] { write_text(marker, ""); }}, {6, [&] { write_text(marker, ""); }}}, run);
  const std::vector<std::string> expected = {"model",  "refresh", "tick 1",  "show",   "tick 2",
                                             "tick 3", "tick 4",  "refresh", "tick 5", "tick 6",
                                             "show",   "tick 7",  "tick 8"};
  EXPECT_EQ(run.events, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Poller, EndsWhenTheLoopHasEnded) {
  TempDir dir;
  auto queue = std::make_shared<EventQueue>();
  queue->close();
  RecordingToaster toaster;
  int sleeps = 0;
  // With the queue closed from the start, the first post fails, and the poller ends without
  // sleeping once.
  poll_worker(EventProxy(queue), {dir.path(), std::nullopt, true, 0}, toaster,
              [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 0);

  std::chrono::milliseconds waited{};
  // `paint_fallback` waits 1500 ms before posting, even when the queue is closed.
  paint_fallback(EventProxy(queue), [&](std::chrono::milliseconds d) { waited = d; });
  EXPECT_EQ(waited.count(), 1500);
  auto open = std::make_shared<EventQueue>();
  paint_fallback(EventProxy(open), [](std::chrono::milliseconds) {});
  auto event = open->take();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<PaintFallbackEvent>(*event));
}

TEST(Poller, ToastSwitch) {
  // No value, and anything but exactly "0", leaves toasts on.
  EXPECT_TRUE(toasts_enabled(nullptr));
  EXPECT_FALSE(toasts_enabled("0"));
  for (const char* on : {"00", " 0", "false", "", "1"})
    EXPECT_TRUE(toasts_enabled(on)) << on;
}

TEST(EventQueue, PostFailsOnceClosedAndWakesOnFirstEvent) {
  int wakes = 0;
  EventQueue queue([&] { ++wakes; });
  EXPECT_TRUE(queue.post(RefreshEvent{}));
  EXPECT_TRUE(queue.post(QuitNowEvent{}));
  // The wake runs only when an event goes into an empty queue: two posts give one wake, and a post
  // after the queue is drained gives another.
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(queue.take());
  EXPECT_TRUE(queue.take());
  EXPECT_FALSE(queue.take());
  EXPECT_TRUE(queue.post(RefreshEvent{}));
  EXPECT_EQ(wakes, 2);
  queue.close();
  EXPECT_FALSE(queue.post(RefreshEvent{}));
  EXPECT_FALSE(queue.take());
}

}  // namespace
}  // namespace wendrel::tray
