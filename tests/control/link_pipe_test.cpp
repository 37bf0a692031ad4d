// The link pipe server and the request handler against real clients on a real socket, with the
// dev portal as a real process and a stand-in for the binding runner that takes the notices.
#include "control/link_pipe.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/commands.hpp"
#include "control/window_connection.hpp"
#include "core/paseto.hpp"
#include "platform/computer_name.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/bindings.hpp"
#include "support/base64url.hpp"
#include "support/crypto.hpp"
#include "support/log.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/unix_listener.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::DevPortalOptions;
using testing::DevPortalProcess;
using testing::Stream;
using testing::TempDir;

constexpr const char* kPassword = "correct horse battery staple";

// The default name of a link: the system's host name.
std::string host_name() {
  return platform::computer_name().value_or("unknown");
}
constexpr const char* kOwner = "owner@example.net";
const std::string kVerifier(64, 'v');

// What the binding runner would answer to a removal.
enum class RunnerAnswer { Remove, NotServed, Fail, Never };

// Takes the notices of the pipe as the binding runner does, and records them.
class StandInRunner {
 public:
  explicit StandInRunner(fs::path state) : state_(std::move(state)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~StandInRunner() {
    stop_ = true;
    thread_.join();
  }
  NoticeSender sender() const { return queue_.sender; }
  void answer(RunnerAnswer a) { answer_ = a; }
  std::vector<std::string> linked() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return linked_;
  }
  std::vector<std::string> removals() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return removals_;
  }

 private:
  void loop() {
    while (!stop_) {
      auto notice = queue_.receiver.try_receive();
      if (!notice) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      if (!notice->reply) {
        linked_.push_back(notice->agent_id);
        continue;
      }
      removals_.push_back(notice->agent_id);
      switch (answer_.load()) {
        case RunnerAnswer::Remove: {
          // As the runner: false when it serves no binding of that id.
          const bool served = fs::exists(state_ / "links" / notice->agent_id / "state.json");
          if (served) (void)remove_binding_dir(StateDir{state_, false}, notice->agent_id);
          notice->reply->send(served);
          break;
        }
        case RunnerAnswer::NotServed:
          notice->reply->send(false);
          break;
        case RunnerAnswer::Fail:
          notice->reply->send(std::string("the binding did not stop"));
          break;
        case RunnerAnswer::Never:
          held_.push_back(std::move(*notice->reply));
          break;
      }
    }
  }

  fs::path state_;
  NoticeQueue queue_ = notice_queue();
  std::atomic<bool> stop_{false};
  std::atomic<RunnerAnswer> answer_{RunnerAnswer::Remove};
  mutable std::mutex mutex_;
  std::vector<std::string> linked_;
  std::vector<std::string> removals_;
  std::vector<ReplySender> held_;
  std::thread thread_;
};

// One client conversation: the lines the service wrote, and how the stream ended.
struct Talk {
  std::vector<Json> lines;
  bool ended_cleanly = true;  // the stream ended (no read error)
  std::string raw;            // every byte received
};

// Answers a question line with the text of an answer line (no "\n"); empty: close instead.
using Answerer = std::function<std::string(const Json& question)>;

Talk talk(const fs::path& pipe, const std::string& request, const Answerer& answer = {}) {
  Talk talk;
  auto connection = platform::connect_link_pipe(pipe);
  if (!connection) {
    ADD_FAILURE() << connection.error().display();
    return talk;
  }
  // A client turned away may find the connection closed before it writes.
  if (!connection->write_all(request + "\n")) {
    talk.ended_cleanly = false;
    return talk;
  }
  WindowConnection window = WindowConnection::over(*connection);
  for (;;) {
    auto line = read_window_line(window);
    if (!line) {
      talk.ended_cleanly = false;
      break;
    }
    if (!*line) break;
    const std::string text((*line)->expose());
    talk.raw += text;
    auto json = parse_json(text);
    if (!json) {
      ADD_FAILURE() << "not JSON: " << text;
      break;
    }
    talk.lines.push_back(*json);
    if ((*json)["type"] == "ask") {
      const std::string reply = answer ? answer(*json) : std::string();
      if (reply.empty()) break;
      EXPECT_TRUE(connection->write_all(reply + "\n"));
    }
  }
  return talk;
}

bool has_text(const log::Capture& capture, std::string_view needle) {
  for (const std::string& text : capture.texts()) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::size_t count_starting(const log::Capture& capture, std::string_view prefix) {
  const auto texts = capture.texts();
  return static_cast<std::size_t>(std::count_if(
      texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

class LinkPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "needs root (the pipe's folder belongs to root)";
    ::chmod(tmp_.path().c_str(), 0755);  // other users' clients reach the pipe
    DevPortalOptions options;
    options.data = tmp_ / "portal";
    options.quiet = true;
    auto portal = DevPortalProcess::start(options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);
    settings_.path = tmp_ / "pipe" / "Wendrel-service";
    settings_.state_dir = StateDir{state_, false};
    settings_.portal_url = portal_->url();
    settings_.creation_retry = 200ms;
  }

  void TearDown() override { stop_server(); }

  void start_server() {
    server_ = std::make_unique<LinkPipeServer>(runner_.sender(), settings_);
    serving_ = std::thread([this] { server_->run(); });
    ASSERT_TRUE(test::eventually([this] { return has_text(capture_, "link pipe"); }));
    ASSERT_TRUE(has_text(capture_, "link pipe \\\\.\\pipe\\Wendrel-service ready"))
        << capture_.texts().back();
  }

  void stop_server() {
    if (!server_) return;
    server_->stop();
    serving_.join();
    server_.reset();
  }

  // A conversation, tried again while the client is turned away (it got nothing at all), as the
  // window's client does: the previous conversation may still be ending.
  Talk talk(const std::string& request, const Answerer& answer = {}) {
    Talk t;
    test::eventually([&] {
      t = wendrel::talk(settings_.path, request, answer);
      return !t.raw.empty();
    });
    return t;
  }

  // Enrols this computer with a fresh code through the pipe; gives the agent id.
  std::string enrol_by_code(std::uint64_t database_id = 1) {
    auto code = portal_->issue_code(Json{{"database_id", database_id}, {"database_name", "Lab"}});
    EXPECT_TRUE(code);
    if (!code) return {};
    const Talk t = talk(Json{{"v", 1}, {"method", "code"}, {"code", (*code)["code"]}}.dump());
    EXPECT_EQ(t.lines.size(), 1u);
    if (t.lines.empty()) return {};
    EXPECT_EQ(t.lines.back()["ok"], true) << t.raw;
    return t.lines.back().value("agent_id", "");
  }

  // The browser sign-in of the demo account: the portal redirects to the window's loopback
  // address with the code.
  std::string sign_in_code() {
    const std::string challenge = encode_base64url(sha256(text_bytes(kVerifier)));
    httplib::Client browser(portal_->url());
    auto redirect = browser.Get(
        "/desktop/example/start?callback=http://127.0.0.1:9/done&"
        "challenge=" +
        challenge + "&state=s1");
    EXPECT_TRUE(redirect && redirect->status == 302);
    if (!redirect || redirect->status != 302) return {};
    const std::string location = redirect->get_header_value("Location");
    const auto at = location.find("code=");
    if (at == std::string::npos) return {};
    return location.substr(at + 5, location.find('&', at) - at - 5);
  }

  Json events() {
    auto answer = portal_->admin_get("/dev/events");
    EXPECT_TRUE(answer);
    return answer ? Json::parse(answer->body) : Json::array();
  }

  TempDir tmp_;
  fs::path state_ = tmp_ / "state";
  log::Capture capture_;
  std::unique_ptr<DevPortalProcess> portal_;
  StandInRunner runner_{state_};
  LinkPipeSettings settings_;
  std::unique_ptr<LinkPipeServer> server_;
  std::thread serving_;
};

TEST_F(LinkPipeTest, ConversationTimeLimits) {
  settings_.request_limit = 1500ms;
  settings_.conversation_limit = 60s;
  settings_.watchdog_tick = 50ms;
  start_server();

  // A silent client is cut at the request limit and gets no line.
  {
    auto connection = platform::connect_link_pipe(settings_.path);
    ASSERT_TRUE(connection);
    char byte = 0;
    auto read = connection->read({&byte, 1});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0u);
    EXPECT_TRUE(test::eventually([&] {
      return has_text(capture_, "link conversation timed out; disconnecting the client");
    }));
  }

  // A valid request is given the conversation limit: a question left open past the request
  // limit is still answered.
  ASSERT_TRUE(portal_->command("/dev/accounts", Json{{"email", kOwner},
                                                     {"password", kPassword},
                                                     {"two_factor", "424242"},
                                                     {"databases", {1}},
                                                     {"admin_of", {1}}}
                                                    .dump()));
  const auto asked_at = std::chrono::steady_clock::now();
  const Talk slow =
      talk(Json{{"v", 1}, {"method", "login"}, {"email", kOwner}, {"password", kPassword}}.dump(),
           [&](const Json&) {
             // Past the request limit, counted from the connection.
             std::this_thread::sleep_until(asked_at + settings_.request_limit + 1s);
             return std::string(R"({"code":"424242"})");
           });
  ASSERT_EQ(slow.lines.size(), 2u) << slow.raw;
  EXPECT_EQ(slow.lines[1]["ok"], true) << slow.raw;

  // An invalid request gets one failure line, and the conversation is not logged as finished.
  const std::size_t finished_before = count_starting(capture_, "link request finished");
  const Talk invalid = talk(R"({"v":1,"method":"code"})");
  EXPECT_TRUE(invalid.ended_cleanly);
  EXPECT_EQ(
      invalid.raw,
      R"({"error":"bad_request","message":"the enrolment request is incomplete: code","ok":false,"type":"done"})"
      "\n");
  EXPECT_EQ(count_starting(capture_, "link request finished"), finished_before);
}

TEST_F(LinkPipeTest, OneClientAtATime) {
  settings_.request_limit = 60s;
  start_server();

  // While one client holds the pipe silently, another is turned away at once.
  auto holder = platform::connect_link_pipe(settings_.path);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(test::eventually([&] { return has_text(capture_, "link request from the window"); }));
  const Talk turned_away = wendrel::talk(settings_.path, R"({"v":1,"method":"list"})");
  EXPECT_TRUE(turned_away.lines.empty()) << turned_away.raw;
  holder->close();

  // Then it is served. A client that never reads its answer does not hold the pipe either.
  auto never_reads = platform::connect_link_pipe(settings_.path);
  Talk served;
  ASSERT_TRUE(test::eventually([&] {
    never_reads = platform::connect_link_pipe(settings_.path);
    return never_reads && never_reads->write_all("{\"v\":1,\"method\":\"list\"}\n");
  }));
  ASSERT_TRUE(test::eventually([&] {
    served = talk(R"({"v":1,"method":"list"})");
    return !served.lines.empty();
  }));
  EXPECT_EQ(served.raw, "{\"links\":[],\"ok\":true,\"type\":\"done\"}\n");
}

TEST_F(LinkPipeTest, FirstInstanceOnly) {
  // Something listens at the pipe's path before the service.
  ASSERT_TRUE(platform::check_link_pipe_folder(settings_.path.parent_path()));
  auto squatter = platform::PipeListener::create(settings_.path);
  ASSERT_TRUE(squatter);
  server_ = std::make_unique<LinkPipeServer>(runner_.sender(), settings_);
  serving_ = std::thread([this] { server_->run(); });
  const std::string refused =
      "cannot create the link pipe \\\\.\\pipe\\Wendrel-service: Address already in use; trying "
      "again in 200 ms";
  ASSERT_TRUE(test::eventually([&] {
    const auto texts = capture_.texts();
    return std::count(texts.begin(), texts.end(), refused) >= 2;
  }));
  const std::string ready = "link pipe \\\\.\\pipe\\Wendrel-service ready";
  EXPECT_FALSE(has_text(capture_, ready));

  // Once it is gone (its socket file stays behind), the service takes the path over.
  *squatter = platform::PipeListener();
  ASSERT_TRUE(fs::exists(fs::symlink_status(settings_.path)));
  ASSERT_TRUE(test::eventually([&] { return has_text(capture_, ready); }));
  EXPECT_EQ(talk(R"({"v":1,"method":"list"})").raw,
            "{\"links\":[],\"ok\":true,\"type\":\"done\"}\n");
}

TEST_F(LinkPipeTest, ClientsOfOtherUsers) {
  start_server();
  const std::string id = enrol_by_code();
  ASSERT_FALSE(id.empty());

  // An ordinary user's client: its process id comes from the peer, and it is no administrator.
  ChildOptions options;
  options.program = "socat";
  options.args = {"-", "UNIX-CONNECT:" + settings_.path.string()};
  options.uid = 65534;
  options.gid = 65534;
  options.stdin_pipe = true;
  if (!testing::find_program("socat")) GTEST_SKIP() << "socat is not installed";
  auto client = ChildProcess::start(options);
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(
      (*client)->write_stdin(Json{{"v", 1}, {"method", "remove"}, {"agent_id", id}}.dump() + "\n"));
  auto line = (*client)->wait_for_line(Stream::Out, 20s);
  ASSERT_TRUE(line) << (*client)->output(Stream::Err);
  EXPECT_EQ(
      *line,
      R"({"error":"sign_in_required","message":"removing a link needs a sign-in of an owner or administrator of its database","ok":false,"type":"done"})");
  EXPECT_TRUE(has_text(
      capture_, "link request from the window client_pid=" + std::to_string((*client)->pid())));
  EXPECT_TRUE(fs::exists(state_ / "links" / id / "state.json"));
  EXPECT_TRUE(runner_.removals().empty());
}

TEST_F(LinkPipeTest, ListAndLogging) {
  start_server();
  EXPECT_EQ(talk(R"({"v":1,"method":"list"})").raw,
            "{\"links\":[],\"ok\":true,\"type\":\"done\"}\n");
  const std::string id = enrol_by_code(7);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(test::eventually([&] { return runner_.linked() == std::vector<std::string>{id}; }));
  EXPECT_EQ(talk(R"({"v":1,"method":"list"})").raw,
            R"({"links":[{"agent_id":")" + id +
                R"(","database_id":7,"database_label":"Lab","mode":"self","name":")" + host_name() +
                R"("}],"ok":true,"type":"done"})"
                "\n");

  const fs::path marker = state_ / "logging-on";
  EXPECT_EQ(talk(R"({"v":1,"method":"logging","on":true})").raw,
            "{\"logging\":true,\"ok\":true,\"type\":\"done\"}\n");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(marker));
  EXPECT_TRUE(has_text(capture_, "log file turned on"));
  for (int round = 0; round < 2; ++round) {  // a missing marker is no error
    EXPECT_EQ(talk(R"({"v":1,"method":"logging","on":false})").raw,
              "{\"logging\":false,\"ok\":true,\"type\":\"done\"}\n");
    EXPECT_FALSE(fs::exists(marker));
  }
  EXPECT_TRUE(has_text(capture_, "log file turned off"));
}

TEST_F(LinkPipeTest, EnrolByAccountWithQuestions) {
  start_server();
  ASSERT_TRUE(portal_->command(
      "/dev/databases", Json{{"id", 2}, {"name", "Branch"}, {"owner_email", kOwner}}.dump()));
  ASSERT_TRUE(portal_->command("/dev/accounts", Json{{"email", kOwner},
                                                     {"password", kPassword},
                                                     {"two_factor", "424242"},
                                                     {"databases", {1, 2}},
                                                     {"admin_of", {1, 2}}}
                                                    .dump()));
  const std::string login =
      Json{{"v", 1}, {"method", "login"}, {"email", kOwner}, {"password", kPassword}}.dump();

  // A wrong code is asked again; then the database is chosen.
  std::vector<std::string> questions;
  const Talk linked = talk(login, [&](const Json& question) {
    questions.push_back(question.dump());
    if (question["what"] == "two_factor") return std::string(R"({"code":"000000"})");
    if (question["what"] == "two_factor_again") return std::string(R"({"code":" 424242 "})");
    return std::string(R"({"database_id":2})");
  });
  EXPECT_EQ(
      questions,
      (std::vector<std::string>{
          R"({"type":"ask","what":"two_factor"})", R"({"type":"ask","what":"two_factor_again"})",
          R"({"databases":[{"id":1,"label":"dev database","owner":"demo@example.net"},{"id":2,"label":"Branch","owner":"owner@example.net"}],"type":"ask","what":"database"})"}));
  ASSERT_FALSE(linked.lines.empty());
  const Json& done = linked.lines.back();
  EXPECT_EQ(done["ok"], true) << linked.raw;
  EXPECT_EQ(done["database_id"], 2);
  EXPECT_EQ(done["mode"], "self");
  EXPECT_EQ(done["service"], "restarted");
  auto state = read_state(state_ / "links" / done.value("agent_id", "x"));
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->database_label, "Branch");

  // Cancelled at the database question; a database that was not offered; a closed pipe.
  const struct {
    std::string database_answer;
    std::string final_line;
  } cases[] = {
      {R"({"cancel":true})",
       R"({"error":"cancelled","message":"enrolment cancelled","ok":false,"type":"done"})"},
      {R"({"database_id":9})",
       R"({"error":"failed","message":"the window chose a database that was not offered","ok":false,"type":"done"})"},
  };
  for (const auto& c : cases) {
    const Talk t = talk(login, [&](const Json& question) {
      if (question["what"] == "database") return c.database_answer;
      return std::string(R"({"code":"424242"})");
    });
    ASSERT_FALSE(t.lines.empty());
    EXPECT_EQ(t.lines.back().dump(), c.final_line);
  }
  // The window closing the pipe at a question ends the enrolment as cancelled.
  const std::string cancelled = "link request finished ok=false error=cancelled";
  const std::size_t cancelled_before = count_starting(capture_, cancelled);
  const Talk closed = talk(login, [](const Json&) { return std::string(); });
  EXPECT_TRUE(test::eventually(
      [&] { return count_starting(capture_, cancelled) == cancelled_before + 1; }));

  // A second request for the code after one was sent: the code was not accepted.
  ASSERT_TRUE(portal_->command("/dev/accounts", Json{{"email", kOwner},
                                                     {"password", kPassword},
                                                     {"two_factor", "424242"},
                                                     {"two_factor_again", true},
                                                     {"databases", {1}}}
                                                    .dump()));
  const Talk rejected = talk(login, [](const Json&) { return std::string(R"({"code":"1"})"); });
  ASSERT_FALSE(rejected.lines.empty());
  EXPECT_EQ(rejected.lines.back()["error"], "invalid_two_factor_code");

  for (const std::string& text : capture_.texts()) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  const std::string portal_log = portal_->process().output(Stream::Err);
  EXPECT_EQ(portal_log.find(kPassword), std::string::npos);
}

TEST_F(LinkPipeTest, EnrolAfterBrowserSignIn) {
  start_server();
  const std::string code = sign_in_code();
  ASSERT_FALSE(code.empty());

  const Talk linked = talk(Json{
      {"v", 1}, {"method", "provider"}, {"code", code}, {"verifier", kVerifier}, {"name", "desk"}}
                               .dump());
  ASSERT_EQ(linked.lines.size(), 1u);
  EXPECT_EQ(linked.lines[0]["ok"], true) << linked.raw;
  EXPECT_EQ(linked.lines[0]["name"], "desk");
  EXPECT_TRUE(events().empty()) << "a successful sign-in enrolment sends no logout";

  // The code is used up: the exchange is refused and nothing is signed out.
  const Talk again =
      talk(Json{{"v", 1}, {"method", "provider"}, {"code", code}, {"verifier", kVerifier}}.dump());
  ASSERT_EQ(again.lines.size(), 1u);
  EXPECT_EQ(again.lines[0]["error"], "invalid_grant");
}

TEST_F(LinkPipeTest, Removals) {
  settings_.removal_limit = 300ms;
  start_server();
  ASSERT_TRUE(portal_->command("/dev/databases",
                               Json{{"id", 2}, {"name", "Other"}, {"owner_email", kOwner}}.dump()));
  ASSERT_TRUE(portal_->command(
      "/dev/accounts",
      Json{{"email", kOwner}, {"password", kPassword}, {"databases", {1, 2}}, {"admin_of", {2}}}
          .dump()));
  const auto remove = [](const std::string& id, Json extra = Json::object()) {
    Json request{{"v", 1}, {"method", "remove"}, {"agent_id", id}};
    request.update(extra);
    return request.dump();
  };
  const Json by_owner{{"email", kOwner}, {"password", kPassword}};

  // An account that may not see the database: refused, the link stays, the portal signs out.
  const std::string first = enrol_by_code(1);
  Talk t = talk(remove(first, by_owner));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(
      t.lines[0].dump(),
      R"x({"error":"remove_forbidden","message":"only owners and administrators see its agents (forbidden)","ok":false,"type":"done"})x");
  EXPECT_TRUE(fs::exists(state_ / "links" / first / "state.json"));
  EXPECT_EQ(events().dump(), R"([{"email":"owner@example.net","what":"logout"}])");

  // A database the portal does not know (404): refused the same way.
  const std::string lost = enrol_by_code(5);
  t = talk(remove(lost, by_owner));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0]["error"], "remove_forbidden");

  // The elevated administrator: the portal checks the signed notice; the runner removes it.
  t = talk(remove(first));
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.raw, R"({"ok":true,"removed":")" + first +
                       R"(","type":"done"})"
                       "\n");
  EXPECT_FALSE(fs::exists(state_ / "links" / first));
  EXPECT_TRUE(has_text(
      capture_, "the portal was told this agent was removed binding=" + first + " removed=true"));
  EXPECT_EQ(events().back().dump(), R"({"agent_id":")" + first + R"(","what":"unlink"})");

  // The owner of the database removes its link: deleted at the portal, signed out.
  const std::string second = enrol_by_code(2);
  t = talk(remove(second, by_owner));
  EXPECT_EQ(t.raw, R"({"ok":true,"removed":")" + second +
                       R"(","type":"done"})"
                       "\n");
  const Json after = events();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2]["what"], "delete");
  EXPECT_EQ(after.back()["what"], "logout");
  EXPECT_TRUE(has_text(capture_, "removal confirmed by an owner or administrator of the database"));

  // After a browser sign-in of the demo account, owner of database 1.
  const std::string third = enrol_by_code(1);
  const std::string code = sign_in_code();
  ASSERT_FALSE(code.empty());
  t = talk(remove(third, Json{{"code", code}, {"verifier", kVerifier}}));
  EXPECT_EQ(t.raw, R"({"ok":true,"removed":")" + third +
                       R"(","type":"done"})"
                       "\n");
  EXPECT_EQ(events().back().dump(), R"({"email":"demo@example.net","what":"logout"})");

  // A folder without state.json needs no authority; the runner serves no such binding.
  const std::string orphan(64, 'e');
  fs::create_directories(state_ / "links" / orphan);
  runner_.answer(RunnerAnswer::NotServed);
  t = talk(remove(orphan));
  EXPECT_EQ(
      t.raw,
      R"({"error":"not_found","message":"this computer has no such link","ok":false,"type":"done"})"
      "\n");

  // The runner fails, or never answers.
  const struct {
    RunnerAnswer answer;
    const char* message;
  } runner_cases[] = {
      {RunnerAnswer::Fail, "the binding did not stop"},
      {RunnerAnswer::Never, "the service did not finish the removal in time"},
  };
  for (const auto& c : runner_cases) {
    runner_.answer(c.answer);
    t = talk(remove(lost));
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0]["error"], "failed");
    EXPECT_EQ(t.lines[0]["message"], c.message);
  }
  for (const std::string& text : capture_.texts()) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
}

TEST_F(LinkPipeTest, UnlinkCommand) {
  std::ostringstream out;
  auto refused = unlink_link(std::string(64, 'A'), out, settings_.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "not an agent id: " + std::string(64, 'A'));
  auto absent = unlink_link(std::string(64, 'a'), out, settings_.path);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().display(),
            "the Wendrel service does not answer at " + settings_.path.string() +
                " (No such file or directory); start it with `wendrel start`, and if it runs "
                "already, give it back its pipe folder as root: `sudo wendrel install --start`");

  // The service removes the link of an elevated administrator.
  start_server();
  const std::string id = enrol_by_code();
  ASSERT_TRUE(unlink_link(id, out, settings_.path));
  EXPECT_EQ(out.str(), "Removed " + id + " from this computer.\n");
  EXPECT_FALSE(fs::exists(state_ / "links" / id));
  auto gone = unlink_link(id, out, settings_.path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "this computer has no such link");

  // A listener of another user gets nothing: in a folder every user may write, or in a folder of
  // its own that no one else may write.
  if (!testing::find_program("socat")) GTEST_SKIP() << "socat is not installed";
  struct Folder {
    const char* name;
    std::uint32_t owner;
    mode_t mode;
  };
  for (const Folder& folder : {Folder{"shared", 0, 0777}, Folder{"own", 65534, 0755}}) {
    SCOPED_TRACE(folder.name);
    const fs::path other = tmp_ / folder.name;
    fs::create_directories(other);
    ASSERT_EQ(::chown(other.c_str(), folder.owner, folder.owner), 0);
    ASSERT_EQ(::chmod(other.c_str(), folder.mode), 0);
    const fs::path fake = other / "Wendrel-service";
    ChildOptions options;
    options.program = "socat";
    options.args = {"-u", "UNIX-LISTEN:" + fake.string(), "-"};
    options.uid = 65534;
    options.gid = 65534;
    auto listener = ChildProcess::start(options);
    ASSERT_TRUE(listener) << listener.error().display();
    ASSERT_TRUE(test::eventually([&] { return test::unix_socket_listening(fake); }));
    auto impostor = unlink_link(id, out, fake);
    ASSERT_FALSE(impostor);
    EXPECT_EQ(impostor.error().display(),
              "the process serving the link pipe is not the service (user 65534)");
    ASSERT_TRUE((*listener)->wait_exit(20s));
    EXPECT_EQ((*listener)->output(Stream::Out), "");
  }
}

}  // namespace
}  // namespace wendrel
