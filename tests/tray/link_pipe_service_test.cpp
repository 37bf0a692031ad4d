// The event loop with the real service work: the page's messages start conversations over the
// link pipe (played by a fake server in this process), the service's questions reach the page and
// the page's answers reach the service.
#include "tray/link_pipe_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/platform/temp_dir.hpp"
#include "tests/tray/fake_link_server.hpp"
#include "tests/tray/quiet_desktop.hpp"
#include "tests/tray/worker_fakes.hpp"
#include "tray/app.hpp"

namespace wendrel::tray {
namespace {

using testing::FakeLinkServer;
using testing::FakeServiceManager;
using testing::QuietDesktop;
using testing::read_line;
using testing::ScriptedService;
using testing::send_text;

// Drives App by hand: a WorkerSystem is built around a FakeServiceManager, a FakeClock and a link
// pipe path in a temporary folder, and events posted to queue_ are fed to App::on_event one at a
// time.
class ServiceWorkThroughTheEventLoop : public ::testing::Test {
 protected:
  // The scripted service reports this process's id, which is also the id of the FakeLinkServer
  // running in this process. manager_ is kept so tests can read its calls afterwards.
  WorkerSystem system(std::uint32_t state = platform::kServiceRunning) {
    ScriptedService script;
    script.state = state;
    script.process_id = static_cast<std::uint32_t>(::getpid());
    manager_ = std::make_shared<FakeServiceManager>(script);
    WorkerSystem system;
    system.services = manager_;
    system.clock = std::make_shared<testing::FakeClock>();
    system.link_pipe = dir_ / "link.sock";
    return system;
  }

  // Hands the posted events to the event loop until `done` holds (bounded generously).
  bool run_until(App& app, const std::function<bool()>& done) {
    // The 60-second bound makes a stuck case return false for the ASSERT instead of hanging; an
    // empty queue is polled every 5 ms.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > bound) return false;
      if (auto event = queue_->take()) {
        app.on_event(std::move(*event));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }

  // The event loop of a program with `service`, started.
  App start_app(ServiceWork& service) {
    AppState state;
    state.proxy = EventProxy(queue_);
    state.state_dir = dir_.path();
    // The QuietDesktop is passed in for all three UI roles, so its page member collects every
    // message sent to the page.
    App app(std::move(state), ui_, ui_, service, ui_);
    app.start();
    return app;
  }

  wendrel::testing::TempDir dir_;
  std::shared_ptr<FakeServiceManager> manager_;
  std::shared_ptr<EventQueue> queue_ = std::make_shared<EventQueue>();
  QuietDesktop ui_;
};

TEST_F(ServiceWorkThroughTheEventLoop, AQuestionOfTheServiceIsAnsweredByThePageOrCancelled) {
  const std::string login =
      R"({"t":"enrolLogin","email":"a@b","password":"pw","name":"Box","force":false})";
  // The exact line the service must receive: the page's tag becomes method login with mode self
  // and v 1, the keys appear in alphabetical order, and the line ends in a newline.
  const std::string request =
      R"({"email":"a@b","force":false,"method":"login","mode":"self","name":"Box","password":"pw","v":1})"
      "\n";
  struct Case {
    std::string name;
    bool close_window;  // else the page answers
    std::string answer_line;
    std::string last_phase;
  };
  const Case cases[] = {
      {"answered", false, "{\"code\":\"123456\"}\n", "done"},
      {"window closed", true, "{\"cancel\":true}\n", "done"},
  };
  for (const auto& c : cases) {
    // The socket file from the previous case is removed first, since binding to a path that
    // already exists fails.
    std::filesystem::remove(dir_ / "link.sock");
    ui_.page.clear();
    std::mutex mutex;
    std::vector<std::string> received;
    // Reads the request, asks for a second factor, reads the answer, then replies with a failed
    // done if the answer contains cancel and a successful done otherwise.
    FakeLinkServer server(dir_ / "link.sock", [&](int fd) {
      const std::string first = read_line(fd);
      send_text(fd, R"({"type":"ask","what":"two_factor"})"
                    "\n");
      const std::string second = read_line(fd);
      {
        std::lock_guard lock(mutex);
        received = {first, second};
      }
      send_text(fd, second.find("cancel") != std::string::npos
                        ? R"({"type":"done","ok":false,"code":"cancelled","message":"cancelled"})"
                          "\n"
                        : R"({"agent_id":"x","database_id":3,"mode":"self","name":"Box","ok":true,)"
                          R"("service":"restarted","type":"done"})"
                          "\n");
    });

    LinkPipeService service(EventProxy(queue_), 0, system());
    App app = start_app(service);
    app.on_event(PageTextEvent{SecretString(login)});
    ASSERT_TRUE(app.busy()) << c.name;

    // The service's question reaches the page.
    ASSERT_TRUE(run_until(app, [&] {
      for (const Json& m : ui_.page)
        if (m.value("phase", "") == "ask2fa") return true;
      return false;
    })) << c.name;
    // Closing the window must send a cancel line in place of an answer. The typed code " 123456 "
    // must reach the service as "123456".
    if (c.close_window) {
      app.close_requested();
    } else {
      app.on_event(PageTextEvent{SecretString(R"({"t":"answerSecondFactor","code":" 123456 "})")});
    }
    ASSERT_TRUE(run_until(app, [&] { return !app.busy(); })) << c.name;
    ASSERT_TRUE(server.wait_served(1)) << c.name;
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(received, (std::vector<std::string>{request, c.answer_line})) << c.name;
    }
    ASSERT_FALSE(ui_.page.empty());
    EXPECT_EQ(ui_.page.back().value("phase", ""), c.last_phase) << c.name;
    // The final done message is ok only when the page answered.
    EXPECT_EQ(ui_.page.back()["ok"], !c.close_window) << c.name;
  }
}

// The enrolCode message is refused by the program itself: it does not make the app busy, and it
// gets a single failed page message.
TEST_F(ServiceWorkThroughTheEventLoop, ARefusedRequestNeverReachesTheService) {
  std::mutex mutex;
  std::vector<std::string> received;
  FakeLinkServer server(dir_ / "link.sock", [&](int fd) {
    std::string line = read_line(fd);
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(line));
    }
    send_text(fd, "{\"ok\":true}\n");
  });
  LinkPipeService service(EventProxy(queue_), 0, system());
  App app = start_app(service);
  app.on_event(PageTextEvent{SecretString(R"({"t":"enrolCode","code":"abc","force":false})")});
  EXPECT_FALSE(app.busy());
  ASSERT_EQ(ui_.page.size(), 1u);
  EXPECT_EQ(ui_.page[0].value("ok", true), false);
  // The logging switch, which does talk to the service, shows that the pipe is served and that
  // the refused code was never written to it.
  app.on_event(PageTextEvent{SecretString(R"({"t":"setLogging","on":true})")});
  ASSERT_TRUE(server.wait_served(1));
  std::lock_guard lock(mutex);
  // The logging request is the only line the server ever received.
  EXPECT_EQ(received, std::vector<std::string>{"{\"method\":\"logging\",\"on\":true,\"v\":1}\n"});
}

// Each case uses a new service whose scripted state suits the fix. The fix must make its own call
// to the service manager and not the other one.
TEST_F(ServiceWorkThroughTheEventLoop, TheServiceTabsFixesReachTheServiceManager) {
  struct Case {
    std::string text;
    std::uint32_t state;
    std::string call;
  };
  const Case cases[] = {
      {R"({"t":"fix","action":"start"})", platform::kServiceStopped, "start"},
      {R"({"t":"fix","action":"stop"})", platform::kServiceRunning, "stop"},
  };
  for (const auto& c : cases) {
    ui_.page.clear();
    LinkPipeService service(EventProxy(queue_), 0, system(c.state));
    App app = start_app(service);
    app.on_event(PageTextEvent{SecretString(c.text)});
    // The fix ends with its done message, then a refresh.
    ASSERT_TRUE(run_until(app, [&] {
      return !ui_.page.empty() && ui_.page.back().value("phase", "") == "done";
    })) << c.text;
    // The first page message is of type fix, and the run ends on a done message with ok true.
    EXPECT_EQ(ui_.page.front().value("type", ""), "fix") << c.text;
    EXPECT_EQ(ui_.page.back()["ok"], true) << c.text;
    const auto calls = manager_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.call), calls.end()) << c.text;
    for (const char* other : {"start", "stop"}) {
      if (other == c.call) continue;
      EXPECT_EQ(std::find(calls.begin(), calls.end(), other), calls.end()) << c.text;
    }
  }
}

}  // namespace
}  // namespace wendrel::tray
