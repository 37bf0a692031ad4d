/*
 * Tests the window's side of the link pipe: `run_conversation`, `LineReader` and `set_logging`,
 * each run against a `FakeLinkServer` on a Unix socket in a temporary folder. A
 * `FakeServiceManager` reports the service's state and process id from `script_`, and a
 * `FakeClock` records the sleeps between tries to open the pipe. `converse` runs the worker on its
 * own thread and answers the page questions it posts. Each test then checks the lines the fake
 * server received and the page messages posted, which end with an `ended` event.
 */
#include "tray/pipe_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/platform/temp_dir.hpp"
#include "tests/tray/fake_link_server.hpp"
#include "tests/tray/worker_fakes.hpp"
#include "tray/page/requests.hpp"

namespace wendrel::tray {
namespace {

using testing::FakeClock;
using testing::FakeLinkServer;
using testing::FakeServiceManager;
using testing::read_line;
using testing::read_rest;
using testing::RecordingEvents;
using testing::ScriptedService;
using testing::send_text;

// The final page message for a `done` phase that carries no `detail`, as failures and cancels show
// it.
Json enrol_done(bool ok, std::string message) {
  return Json{{"type", "enrol"}, {"phase", "done"}, {"ok", ok}, {"message", std::move(message)}};
}

// The page message posted before each exchange with the service: in `QuestionsAndAnswers` it comes
// before every question and before the final answer.
const Json kBusy{{"type", "enrol"}, {"phase", "busy"}, {"message", "Linking…"}};

class PipeClient : public ::testing::Test {
 protected:
  // By default the service runs and its process id is this process's. The fake server serves from
  // this process, so the client's check of the pipe's server passes.
  PipeClient() {
    script_.state = platform::kServiceRunning;
    script_.process_id = static_cast<std::uint32_t>(::getpid());
  }

  // Builds a new manager from `script_`, and reads `socket_` and `clock_` as they are at the call.
  // Tests therefore change them before each `converse`, and `manager_` keeps the latest manager so
  // its calls can be checked.
  WorkerSystem system() {
    manager_ = std::make_shared<FakeServiceManager>(script_);
    WorkerSystem system;
    system.services = manager_;
    system.clock = clock_;
    system.link_pipe = socket_;
    return system;
  }

  // Runs one conversation with `request` on a worker thread, as the event loop does. Each time
  // the worker asks the page a question, `answer` gives the page's answer line, or none to close
  // the answer channel as the event loop does when it drops it.
  using Answer = std::function<std::optional<SecretString>(const Json& question)>;
  // The answer channel's sender is held in an optional so it can be dropped. The worker reads a
  // dropped channel the same way as a cancel.
  std::vector<testing::Posted> converse(const std::string& request, const Answer& answer = {}) {
    auto channel = make_answer_channel();
    std::optional<AnswerSender> sender(std::move(channel.first));
    auto events = std::make_shared<RecordingEvents>();
    std::thread worker(run_conversation, SecretString(request), 0, events,
                       std::move(channel.second), system());
    // `seen` counts the events already handled: it waits for event number `seen`, so each event is
    // looked at exactly once and in order.
    for (std::size_t seen = 1;; ++seen) {
      if (!events->wait_for(seen)) {
        ADD_FAILURE() << "the conversation did not go on";
        // Dropping the sender lets a worker that waits for an answer finish, so `join` below does
        // not hang after a failure.
        sender.reset();
        break;
      }
      const auto last = events->events()[seen - 1];
      if (last.kind == "ended") break;
      const std::string phase = last.value.value("phase", "");
      // Only the `ask2fa` and `askDb` phases wait for an answer. Busy pages and results pass by.
      if (phase != "ask2fa" && phase != "askDb") continue;
      // No `answer`, or an answer of none, drops the sender. Once it is dropped, every later
      // question finds no sender and is left unanswered.
      auto line = answer ? answer(last.value) : std::nullopt;
      if (line && sender) {
        sender->send(std::move(*line));
      } else {
        sender.reset();
      }
    }
    worker.join();
    return events->events();
  }

  // Keeps only the page messages, and checks that the conversation's last event was `ended`.
  std::vector<Json> pages_of(const std::vector<testing::Posted>& posted) {
    std::vector<Json> pages;
    for (const auto& p : posted) {
      if (p.kind == "page") pages.push_back(p.value);
    }
    EXPECT_EQ(posted.back().kind, "ended");
    return pages;
  }

  wendrel::testing::TempDir dir_;
  // Tests that need a fresh server point this at a new path before calling `converse`.
  std::filesystem::path socket_ = dir_ / "link.sock";
  ScriptedService script_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeServiceManager> manager_;
};

// The 20000-character line is split over two writes, at 10000 characters. The `"\n"` after it
// makes an empty line, and `"last"` has no line break, so it comes out only when the writer
// closes. Each line keeps its line break. `read_line` fails through its outer optional and reports
// the end of the stream with an empty inner one.
TEST(LineReader, SplitsLinesOfAnyLength) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string long_line = std::string(20000, 'x') + "\n";
  std::thread writer([&] {
    send_text(fds[1], "a\nb\n" + long_line.substr(0, 10000));
    send_text(fds[1], long_line.substr(10000) + "\n" + "last");
    ::close(fds[1]);
  });
  LinkPipe pipe(fds[0]);
  LineReader reader;
  std::vector<std::string> lines;
  for (;;) {
    auto line = reader.read_line(pipe);
    ASSERT_TRUE(line);
    if (!*line) break;
    lines.push_back(**line);
  }
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n", long_line, "\n", "last"}));
}

// The service asks for a second factor twice and then for a database. `asked` numbers the
// questions, so the codes sent are "123456" and then "223456", and the third question, `askDb`, is
// answered with database 3.
TEST_F(PipeClient, QuestionsAndAnswers) {
  const std::string request = R"({"email":"a@b","method":"login","password":"pw","v":1})"
                              "\n";
  std::vector<std::string> received;
  FakeLinkServer server(socket_, [&](int fd) {
    received.push_back(read_line(fd));
    send_text(fd, R"({"type":"ask","what":"two_factor"})"
                  "\n");
    received.push_back(read_line(fd));
    send_text(fd, R"({"type":"ask","what":"two_factor_again"})"
                  "\n");
    received.push_back(read_line(fd));
    send_text(fd, R"({"databases":[{"id":3,"label":"Lab"}],"type":"ask","what":"database"})"
                  "\n");
    received.push_back(read_line(fd));
    send_text(fd, R"({"agent_id":"x","database_id":3,"mode":"self","name":"Box","ok":true,)"
                  R"("service":"restarted","type":"done"})"
                  "\n");
  });
  int asked = 0;
  const auto posted = converse(request, [&](const Json& question) {
    ++asked;
    return question["phase"] == "askDb"
               ? page::database_answer(3)
               : page::second_factor_answer(std::to_string(asked) + "23456");
  });
  ASSERT_TRUE(server.wait_served(1));
  EXPECT_EQ(received,
            (std::vector<std::string>{request, "{\"code\":\"123456\"}\n", "{\"code\":\"223456\"}\n",
                                      "{\"database_id\":3}\n"}));
  // The first second-factor question has an empty message. A repeated one says the code was
  // refused.
  const Json ask2fa{{"type", "enrol"}, {"phase", "ask2fa"}, {"message", ""}};
  const Json again{{"type", "enrol"},
                   {"phase", "ask2fa"},
                   {"message", "That code was not accepted. Enter the current one."}};
  // The database id 3 reaches the page as the string "3".
  const Json ask_db =
      Json::parse(R"({"type":"enrol","phase":"askDb","databases":[{"id":"3","label":"Lab"}]})");
  // The name is wrapped in the Unicode isolate marks U+2068 and U+2069. `"service":"restarted"`
  // adds the `detail` line.
  const Json linked{{"type", "enrol"},
                    {"phase", "done"},
                    {"ok", true},
                    {"message", "Linked as “\u2068Box\u2069”."},
                    {"detail", "The service was restarted and is connecting now."}};
  EXPECT_EQ(pages_of(posted),
            (std::vector<Json>{kBusy, ask2fa, kBusy, again, kBusy, ask_db, kBusy, linked}));
  // The service ran all along: it was neither started nor waited for.
  for (const auto& call : manager_->calls())
    EXPECT_NE(call, "start");
}

// The server reads the request, asks once, and then reads the client's next line. With no answer
// given, the dropped channel makes the worker send `{"cancel":true}`.
TEST_F(PipeClient, ClosedChannelDuringAQuestionCancels) {
  std::vector<std::string> received;
  FakeLinkServer server(socket_, [&](int fd) {
    received.push_back(read_line(fd));
    send_text(fd, R"({"type":"ask","what":"two_factor"})"
                  "\n");
    received.push_back(read_line(fd));
    send_text(fd,
              R"({"error":"cancelled","message":"enrolment cancelled","ok":false,"type":"done"})"
              "\n");
  });
  const auto posted = converse("{\"v\":1}\n");  // no answer: the channel is closed
  ASSERT_TRUE(server.wait_served(1));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], "{\"cancel\":true}\n");
  EXPECT_EQ(pages_of(posted).back(), enrol_done(false, "Linking was cancelled."));
  // The cancel line the event loop sends when the window closes reads the same way.
  std::vector<std::string> again;
  // The second server never answers the cancel. The page's own cancel answer must give the same
  // line as a dropped channel.
  FakeLinkServer second(dir_ / "second.sock", [&](int fd) {
    again.push_back(read_line(fd));
    send_text(fd, R"({"type":"ask","what":"two_factor"})"
                  "\n");
    again.push_back(read_line(fd));
  });
  socket_ = dir_ / "second.sock";
  converse("{\"v\":1}\n", [](const Json&) { return std::optional(page::cancel_answer()); });
  ASSERT_TRUE(second.wait_served(1));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1], "{\"cancel\":true}\n");
}

// Each case is a way the service can fail, and each must end in one failed `done` page with the
// text in `shown`. The answer "1" is used only by the case that asks a question.
TEST_F(PipeClient, FailuresOfTheServiceEndInOneFailedEnrolment) {
  struct Case {
    std::string name;
    std::function<void(int)> serve;
    std::string shown;
  };
  const std::string long_message(200000, 'm');
  const Case cases[] = {
      {"ends without an answer", [](int fd) { read_line(fd); },
       "It did not work: the Wendrel service ended the conversation without an answer"},
      {"ends after a question",
       [](int fd) {
         read_line(fd);
         send_text(fd, R"({"type":"ask","what":"two_factor"})"
                       "\n");
         read_line(fd);
       },
       "It did not work: the Wendrel service ended the conversation without an answer"},
      {"not JSON",
       [](int fd) {
         read_line(fd);
         send_text(fd, "hello\n");
       },
       "It did not work: the Wendrel service sent something that is not JSON"},
      {"not UTF-8",
       [](int fd) {
         read_line(fd);
         send_text(fd, "{\"type\":\"\xff\"}\n");
       },
       "It did not work: stream did not contain valid UTF-8"},
      {"a last line without its line break",
       [](int fd) {
         read_line(fd);
         // Spaces surround the line and it has no line break: it is read once the stream ends, and
         // `not_found` is shown as the link being gone.
         send_text(fd, R"(  {"error":"not_found","message":"","ok":false,"type":"done"}  )");
       },
       "This link is no longer on this computer."},
      // The window reads the service's lines without a length limit.
      {"a long refusal",
       [&](int fd) {
         read_line(fd);
         send_text(fd, R"({"error":"bad_request","message":")" + long_message +
                           R"(","ok":false,"type":"done"})"
                           "\n");
       },
       "It did not work: " + long_message},
      {"an unknown line",
       [](int fd) {
         read_line(fd);
         send_text(fd, "{\"type\":\"hello\"}\n");
       },
       "It did not work: unexpected answer from wendrel-agent"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own server at its own socket path.
    socket_ = dir_ / ("case" + std::to_string(index++) + ".sock");
    FakeLinkServer server(socket_, c.serve);
    const auto pages = pages_of(converse(
        "{\"v\":1}\n", [](const Json&) { return std::optional(page::second_factor_answer("1")); }));
    EXPECT_EQ(pages.back(), enrol_done(false, c.shown)) << c.name;
  }
}

// The service manager reports a process id one above this process's, while the pipe is served from
// this process. The client must refuse it without writing anything. `received` starts as "nothing
// yet", so an empty string shows that the server did read, and found the stream closed at once.
TEST_F(PipeClient, RefusesAPipeNotServedByTheServiceBeforeWritingAnything) {
  const auto foreign = static_cast<std::uint32_t>(::getpid()) + 1;
  script_.process_id = foreign;
  std::string received = "nothing yet";
  FakeLinkServer server(socket_, [&](int fd) { received = read_rest(fd); });
  const auto pages = pages_of(converse("{\"password\":\"pw\",\"v\":1}\n"));
  EXPECT_EQ(pages,
            (std::vector<Json>{kBusy, enrol_done(false,
                                                 "It did not work: the link pipe is served by "
                                                 "process " +
                                                     std::to_string(::getpid()) +
                                                     ", not by the Wendrel service (" +
                                                     std::to_string(foreign) + ")")}));
  ASSERT_TRUE(server.wait_served(1));
  EXPECT_EQ(received, "");
}

// `system()` reads `script_` when `converse` calls it, so each change applies to the next
// conversation.
TEST_F(PipeClient, ServiceStateBeforeTheConversation) {
  // Not installed: nothing is opened.
  script_.open_error = platform::kErrorServiceDoesNotExist;
  auto pages = pages_of(converse("{\"v\":1}\n"));
  EXPECT_EQ(pages,
            (std::vector<Json>{kBusy, enrol_done(false, "The Wendrel service is not installed.")}));

  // Stopped: it is started and waited for, then the pipe is opened.
  script_ = ScriptedService{};
  // A default script is not running. It gets this process's id once started, so the pipe check
  // passes after the start.
  script_.pid_after_start = static_cast<std::uint32_t>(::getpid());
  FakeLinkServer server(socket_, [](int fd) {
    read_line(fd);
    send_text(fd, R"({"ok":true,"removed":"x","type":"done"})"
                  "\n");
  });
  pages = pages_of(converse("{\"v\":1}\n"));
  EXPECT_EQ(pages.back()["message"], "The link was removed from this computer.");
  const auto calls = manager_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start"), calls.end());
}

// The server is made with `false`, so it does not listen yet. Each failed open is followed by one
// sleep on the fake clock.
TEST_F(PipeClient, BusyPipeIsTriedAgainFor15Seconds) {
  // Nobody listens yet: every open is refused until the third wait, when the service listens.
  FakeLinkServer server(
      socket_,
      [](int fd) {
        read_line(fd);
        send_text(fd, R"({"ok":true,"removed":"x","type":"done"})"
                      "\n");
      },
      false);
  int sleeps = 0;
  clock_->on_sleep = [&] {
    // The third sleep makes the server listen. The fourth open then succeeds, after 3 × 200 ms =
    // 600 ms of sleeps.
    if (++sleeps == 3) server.listen();
  };
  auto pages = pages_of(converse("{\"v\":1}\n"));
  EXPECT_EQ(pages.back()["message"], "The link was removed from this computer.");
  EXPECT_EQ(clock_->slept(), std::chrono::milliseconds(600));

  // A pipe that never opens fails after 15 s with the last error.
  clock_ = std::make_shared<FakeClock>();
  socket_ = dir_ / "nobody.sock";
  // Nothing is ever made at `nobody.sock`, so each open fails with "No such file or directory"
  // until 15 s of fake time have passed.
  pages = pages_of(converse("{\"v\":1}\n"));
  EXPECT_EQ(pages.back(),
            enrol_done(false, "It did not work: the Wendrel service does not answer at " +
                                  socket_.string() +
                                  " (No such file or directory); start it with `wendrel start`, "
                                  "and if it runs already, give it back its pipe folder as root: "
                                  "`sudo wendrel install --start`"));
  EXPECT_GE(clock_->slept(), std::chrono::seconds(15));
}

// The first connection is closed without being read. The client must send the whole request again
// on a new connection after one 200 ms sleep.
TEST_F(PipeClient, ClientTurnedAwayIsTriedAgain) {
  // The service turns the first connection away (it is busy with another client) without
  // reading from it; the request goes out again on the next connection.
  const std::string request = R"({"agent_id":"a","method":"remove","v":1})"
                              "\n";
  // Atomic, because the handler runs on the server's side while the test thread later reads the
  // outcome.
  std::atomic<int> connections{0};
  std::string received;
  FakeLinkServer server(socket_, [&](int fd) {
    if (connections++ == 0) return;
    received = read_line(fd);
    send_text(fd, R"({"ok":true,"removed":"a","type":"done"})"
                  "\n");
  });
  const auto pages = pages_of(converse(request));
  EXPECT_EQ(pages.back()["message"], "The link was removed from this computer.");
  ASSERT_TRUE(server.wait_served(2));
  EXPECT_EQ(received, request);
  EXPECT_EQ(clock_->slept(), std::chrono::milliseconds(200));
}

// `set_logging` sends one `logging` request and posts a single refresh, whatever the service
// answers.
TEST_F(PipeClient, LoggingSwitch) {
  std::string received;
  FakeLinkServer server(socket_, [&](int fd) {
    received = read_line(fd);
    send_text(fd, R"({"logging":true,"ok":true,"type":"done"})"
                  "\n");
  });
  // One recorder for the first two calls, so their refreshes add up.
  auto events = std::make_shared<RecordingEvents>();
  set_logging(events, true, system());
  ASSERT_TRUE(server.wait_served(1));
  EXPECT_EQ(received, "{\"method\":\"logging\",\"on\":true,\"v\":1}\n");
  EXPECT_EQ(events->kinds(), (std::vector<std::string>{"refresh"}));
  // A service that answers nothing changes nothing either.
  FakeLinkServer silent(dir_ / "silent.sock", [&](int fd) { received = read_line(fd); });
  socket_ = dir_ / "silent.sock";
  set_logging(events, false, system());
  ASSERT_TRUE(silent.wait_served(1));
  EXPECT_EQ(received, "{\"method\":\"logging\",\"on\":false,\"v\":1}\n");
  EXPECT_EQ(events->kinds(), (std::vector<std::string>{"refresh", "refresh"}));

  // With the service unreachable nothing is shown, not even a refresh.
  script_.open_error = platform::kErrorServiceDoesNotExist;
  auto quiet = std::make_shared<RecordingEvents>();
  set_logging(quiet, true, system());
  EXPECT_TRUE(quiet->events().empty());
}

}  // namespace
}  // namespace wendrel::tray
