// The window's client of the link pipe against the service's real pipe server (in this process),
// with the dev portal as a real process: the line formats, the check of the server's process id,
// and a client turned away while another conversation runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/link_pipe.hpp"
#include "platform/computer_name.hpp"
#include "platform/identity.hpp"
#include "support/log.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/tray/worker_fakes.hpp"
#include "tray/page/requests.hpp"
#include "tray/pipe_client.hpp"

namespace wendrel::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real time and real sleeps, counting the sleeps; `on_sleep` sees each one before it is slept.
class CountingClock final : public WaitClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds duration) override {
    ++sleeps;
    if (on_sleep) on_sleep();
    std::this_thread::sleep_for(duration);
  }
  std::atomic<int> sleeps{0};
  std::function<void()> on_sleep;
};

class WindowAndService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "needs root (the pipe's folder belongs to root)";
    wendrel::testing::DevPortalOptions options;
    options.data = tmp_ / "portal";
    options.quiet = true;
    auto portal = wendrel::testing::DevPortalProcess::start(options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);

    // The service's state folder, as `install` makes it.
    fs::create_directories(state_);
    LinkPipeSettings settings;
    settings.path = tmp_ / "pipe" / "Wendrel-service";
    settings.state_dir = StateDir{state_, false};
    settings.portal_url = portal_->url();
    settings.creation_retry = 200ms;
    server_ = std::make_unique<LinkPipeServer>(notices_.sender, settings);
    serving_ = std::thread([this] { server_->run(); });
    ASSERT_TRUE(test::eventually([this] { return logged("link pipe"); }));
    ASSERT_TRUE(logged("ready"));

    // The service manager names this process as the service's: it serves the pipe.
    testing::ScriptedService script;
    script.state = platform::kServiceRunning;
    script.process_id = static_cast<std::uint32_t>(::getpid());
    manager_ = std::make_shared<testing::FakeServiceManager>(script);
    system_.services = manager_;
    system_.clock = clock_;
    system_.link_pipe = settings.path;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& text : capture_.texts())
        std::cerr << "logged: " << text << "\n";
    }
    if (!server_) return;
    server_->stop();
    serving_.join();
  }

  bool logged(std::string_view needle) const { return count(needle) > 0; }
  // The server logs the end of a conversation after its final line has gone out.
  bool logged_times(std::string_view needle, std::size_t times) const {
    return test::eventually([&] { return count(needle) >= times; }) && count(needle) == times;
  }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const std::string& text : capture_.texts())
      if (text.find(needle) != std::string::npos) ++n;
    return n;
  }

  // One request through the client's own open and line reader; the service's one answer line.
  std::string ask(const std::string& request) {
    auto pipe = open_link_pipe(system_);
    if (!pipe) {
      ADD_FAILURE() << pipe.error().message;
      return {};
    }
    EXPECT_TRUE(pipe->write_all(request));
    LineReader reader;
    auto line = reader.read_line(*pipe);
    EXPECT_TRUE(line && *line);
    auto end = reader.read_line(*pipe);
    EXPECT_TRUE(end && !*end) << "the service closes after its final line";
    return line && *line ? **line : std::string();
  }

  // A one-time code of the dev portal as a person types it: grouped by five.
  std::string issue_code() {
    auto code = portal_->issue_code(Json{{"database_id", 7}, {"database_name", "Lab"}});
    EXPECT_TRUE(code) << (code ? "" : code.error().display());
    return code ? (*code)["code"].get<std::string>() : std::string();
  }

  // An enrolment by code as the window runs it; the page messages and the events posted.
  std::vector<testing::Posted> enrol(const std::string& code) {
    auto request = page::enrol_code_request(code, false);
    EXPECT_TRUE(request) << (request ? "" : std::string(request.error()));
    if (!request) return {};
    auto events = std::make_shared<testing::RecordingEvents>();
    auto channel = make_answer_channel();
    run_conversation(std::move(*request), 0, events, std::move(channel.second), system_);
    return events->events();
  }

  wendrel::testing::TempDir tmp_;
  fs::path state_ = tmp_ / "state";
  log::Capture capture_;
  std::unique_ptr<wendrel::testing::DevPortalProcess> portal_;
  NoticeQueue notices_ = notice_queue();
  std::unique_ptr<LinkPipeServer> server_;
  std::thread serving_;
  std::shared_ptr<testing::FakeServiceManager> manager_;
  std::shared_ptr<CountingClock> clock_ = std::make_shared<CountingClock>();
  WorkerSystem system_;
};

TEST_F(WindowAndService, ListLoggingAndEnrolmentByCode) {
  EXPECT_EQ(ask("{\"method\":\"list\",\"v\":1}\n"),
            "{\"links\":[],\"ok\":true,\"type\":\"done\"}\n");

  // The logging switch: the service sets and clears its marker; the window only refreshes.
  const fs::path marker = state_ / "logging-on";
  auto events = std::make_shared<testing::RecordingEvents>();
  set_logging(events, true, system_);
  EXPECT_TRUE(fs::exists(marker));
  set_logging(events, false, system_);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(events->kinds(), (std::vector<std::string>{"refresh", "refresh"}));
  EXPECT_TRUE(logged_times("link request finished ok=true", 3));

  // An enrolment by code: the service links, tells the runner, and the page reads its answer.
  const std::string code = issue_code();
  const auto posted = enrol(code);
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.back().kind, "ended");
  const Json done = posted.size() >= 2 ? posted[posted.size() - 2].value : Json();
  EXPECT_EQ(done["phase"], "done") << done.dump();
  EXPECT_EQ(done["ok"], true) << done.dump();
  const std::string host = platform::computer_name().value_or("unknown");
  EXPECT_EQ(done["message"], "Linked as “\u2068" + host + "\u2069”.");
  auto notice = notices_.receiver.try_receive();
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->reply);
  const std::string id = notice->agent_id;
  EXPECT_TRUE(fs::exists(state_ / "links" / id / "state.json"));
  EXPECT_EQ(ask("{\"method\":\"list\",\"v\":1}\n"),
            R"({"links":[{"agent_id":")" + id +
                R"(","database_id":7,"database_label":"Lab","mode":"self","name":")" + host +
                R"("}],"ok":true,"type":"done"})"
                "\n");

  // The same code again is refused, and the page says so.
  const auto again = enrol(code);
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[again.size() - 2].value["ok"], false) << again[again.size() - 2].value.dump();
  EXPECT_TRUE(logged_times("link request finished ok=false", 1));
}

TEST_F(WindowAndService, PipeOfAnotherProcessGetsNothing) {
  // The service manager names another process: the client refuses the pipe before writing.
  auto script = manager_->script();
  script.process_id = static_cast<std::uint32_t>(::getpid()) + 1;
  manager_->set_script(script);
  const auto posted = enrol("aaaaa-aaaaa-aaaaa-aaaaa-aaaaa-a");
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(posted[posted.size() - 2].value["message"],
            "It did not work: the link pipe is served by process " + std::to_string(::getpid()) +
                ", not by the Wendrel service (" + std::to_string(script.process_id) + ")");
  // The server saw a client that said nothing.
  EXPECT_TRUE(test::eventually([&] { return logged("link request from the window"); }));
  EXPECT_FALSE(logged("link request finished"));
}

TEST_F(WindowAndService, ClientTurnedAwayWhileBusyIsServedByItsRetry) {
  // Another client holds the pipe with a conversation that has not sent its request yet.
  auto holder = platform::connect_link_pipe(system_.link_pipe);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::eventually([&] { return logged("link request from the window"); }));

  // The window is turned away; when it waits to try again, the other client goes.
  clock_->on_sleep = [&] { holder->close(); };
  const auto posted = enrol(issue_code());
  ASSERT_GE(posted.size(), 2u);
  EXPECT_EQ(posted[posted.size() - 2].value["ok"], true) << posted[posted.size() - 2].value.dump();
  EXPECT_GE(clock_->sleeps.load(), 1);
  EXPECT_TRUE(logged_times("link request finished ok=true", 1));

  // The logging switch is turned away and served the same way.
  holder = platform::connect_link_pipe(system_.link_pipe);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::eventually([&] { return count("link request from the window") == 3; }));
  const int before = clock_->sleeps.load();
  auto events = std::make_shared<testing::RecordingEvents>();
  set_logging(events, true, system_);
  EXPECT_TRUE(fs::exists(state_ / "logging-on"));
  EXPECT_GT(clock_->sleeps.load(), before);
}

}  // namespace
}  // namespace wendrel::tray
