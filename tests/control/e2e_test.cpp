// The program end to end, as a person uses it from a console: enrol by one-time code against the
// dev portal, `run`, a tunnel through the relay with a pass the portal minted, `status` as text
// and JSON, Ctrl-C. Every part of it is a real process: the dev portal, a relay, the agent, the
// dial program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/binding_files.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/program_copy.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A TCP service on loopback that echoes what it receives.
class EchoService {
 public:
  EchoService() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoService() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void read() {
      socket.async_read_some(asio::buffer(buffer),
                             [self = shared_from_this()](asio::error_code ec, std::size_t n) {
                               if (ec) return;
                               asio::async_write(self->socket, asio::buffer(self->buffer, n),
                                                 [self](asio::error_code e, std::size_t) {
                                                   if (!e) self->read();
                                                 });
                             });
    }
    asio::ip::tcp::socket socket;
    std::array<char, 4096> buffer{};
  };

  void accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      std::make_shared<Connection>(std::move(socket))->read();
      accept();
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

bool exited(const ChildProcess& child, int code) {
  const auto status = child.exit_status();
  return status && status->exited_with(code);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DevPortalOptions options;
    options.data = tmp_.path() / "portal";
    options.quiet = true;
    auto portal = testing::DevPortalProcess::start(options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);

    ChildOptions relay;
    relay.program = WENDREL_RELAY_PROGRAM;
    relay.args = {"--listen", "127.0.0.1:0"};
    auto started = ChildProcess::start(relay);
    ASSERT_TRUE(started) << started.error().display();
    relay_ = std::move(*started);
    // The relay names the port it was given on its first line.
    auto line = relay_->wait_for_line(Stream::Out, 10s);
    ASSERT_TRUE(line && line->rfind("listening on 127.0.0.1:", 0) == 0)
        << relay_->output(Stream::Err);
    relay_url_ = "http://" + line->substr(std::string("listening on ").size());
  }

  // The agent program with the state below the test's folder and the dev portal built in.
  ChildOptions agent(std::vector<std::string> args) {
    ChildOptions options;
    options.program = WENDREL_TEST_AGENT;
    options.args = std::move(args);
    options.set_env = {{"WENDREL_SYSTEM_ROOT", tmp_.path().string()},
                       {"WENDREL_TEST_DEFAULT_PORTAL", portal_->url()}};
    options.unset_env = {"WENDREL_STATE_DIR", "WENDREL_PORTAL", "HTTP_PROXY",  "HTTPS_PROXY",
                         "ALL_PROXY",         "http_proxy",     "https_proxy", "all_proxy"};
    return options;
  }

  // Runs the agent program to its end.
  std::unique_ptr<ChildProcess> agent_run_to_end(std::vector<std::string> args) {
    auto child = ChildProcess::start(agent(std::move(args)));
    EXPECT_TRUE(child) << child.error().display();
    if (!child) return nullptr;
    EXPECT_TRUE((*child)->wait_exit(60s));
    return std::move(*child);
  }

  std::filesystem::path state_dir() const { return tmp_.path() / "var/lib/Wendrel"; }

  std::optional<Status> aggregate() const {
    auto status = read_status(state_dir());
    if (!status || !*status) return std::nullopt;
    return **status;
  }

  testing::TempDir tmp_;
  std::unique_ptr<testing::DevPortalProcess> portal_;
  std::unique_ptr<ChildProcess> relay_;
  std::string relay_url_;
};

TEST_F(EndToEndTest, EnrolRunTunnelStatusAndCtrlC) {
  auto code = portal_->issue_code(Json{{"database_id", 7},
                                       {"database_name", "Lab"},
                                       {"name", "box"},
                                       {"mode", "self"},
                                       {"relay_urls", Json::array({relay_url_})}});
  ASSERT_TRUE(code) << code.error().display();

  // Enrol.
  auto enrol = agent_run_to_end({"enroll", "--code", (*code)["code"].get<std::string>()});
  ASSERT_TRUE(enrol);
  ASSERT_TRUE(exited(*enrol, 0)) << enrol->output(Stream::Err);
  const std::string said = enrol->output(Stream::Out);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      said, found,
      std::regex("^Linked to database 7 as \"box\" \\(self mode\\)\\. Agent id: ([0-9a-f]{64})\n")))
      << said;
  const std::string agent_id = found[1];
  EXPECT_NE(said.find("Next: `wendrel install` (once) and `wendrel start`, or "
                      "`wendrel run` in a terminal.\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "links" / agent_id / "agent.key"));

  // Before the first run there is no status file.
  auto before = agent_run_to_end({"status"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->output(Stream::Out),
            "State: not-enrolled (no status file yet; the service has not run)\n");

  // Run: the binding heartbeats and connects to its relay.
  auto started = ChildProcess::start(agent({"run"}));
  ASSERT_TRUE(started) << started.error().display();
  auto run = std::move(*started);
  ASSERT_TRUE(
      run->wait_for_output(Stream::Err, "wendrel-agent 0.1.21 running, Ctrl+C to stop", 10s));
  ASSERT_TRUE(eventually(
      [&] {
        auto top = aggregate();
        return top && top->state == "connected";
      },
      60s))
      << run->output(Stream::Err);

  // A second agent on the same state folder ends at once, naming the first, which goes on.
  auto second = agent_run_to_end({"run"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(exited(*second, 1));
  EXPECT_EQ(second->output(Stream::Err),
            "error: another agent (process " + std::to_string(run->pid()) + ") serves " +
                state_dir().string() +
                " already; stop it first (`wendrel stop` for the service)\n");
  EXPECT_FALSE(run->exit_status().has_value());
  EXPECT_EQ(aggregate()->state, "connected");

  // A tunnel to a local service, through the relay, with a pass the portal minted.
  EchoService echo;
  const SigningKeyPair client = SigningKeyPair::generate();
  const auto key_file = tmp_.path() / "client.key";
  testing::write_text(key_file, to_hex(std::span(client.seed().data(), client.seed().size())));
  auto pass = portal_->mint_pass(agent_id, to_hex(client.public_key()), "127.0.0.1", echo.port());
  ASSERT_TRUE(pass) << pass.error().display();
  ChildOptions dial;
  dial.program = WENDREL_DIAL_PROGRAM;
  dial.args = {agent_id, "--relay", relay_url_, "--pass", *pass, "--key", key_file.string()};
  dial.stdin_pipe = true;
  auto dialed = ChildProcess::start(dial);
  ASSERT_TRUE(dialed) << dialed.error().display();
  auto dialer = std::move(*dialed);
  ASSERT_TRUE(dialer->wait_for_output(Stream::Err, "tunnel open", 30s))
      << dialer->output(Stream::Err);
  ASSERT_TRUE(dialer->write_stdin("ping through the tunnel\n"));
  ASSERT_TRUE(dialer->wait_for_output(Stream::Out, "ping through the tunnel\n", 10s));

  // The tunnel shows in the status files and in the command's output.
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  ASSERT_TRUE(eventually(
      [&] {
        auto top = aggregate();
        return top && top->active_tunnels.size() == 1 && top->active_tunnels[0].target == target;
      },
      40s));
  auto text = agent_run_to_end({"status"});
  ASSERT_TRUE(text);
  EXPECT_TRUE(exited(*text, 0));
  const std::string shown = text->output(Stream::Out);
  EXPECT_NE(shown.find("State:          connected\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Active tunnels: 1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Link:           box (database 7)\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  Relay:        " + relay_url_), std::string::npos) << shown;
  auto json = agent_run_to_end({"status", "--json"});
  ASSERT_TRUE(json);
  const Json whole = Json::parse(json->output(Stream::Out));
  EXPECT_EQ(whole["state"], "connected");
  EXPECT_EQ(whole["active_tunnels"][0]["target"], target);
  ASSERT_EQ(whole["links"].size(), 1u);
  EXPECT_EQ(whole["links"][0]["agent_id"], agent_id);
  EXPECT_EQ(whole["links"][0]["database_label"], "Lab");

  // The portal hears of the tunnel in a heartbeat.
  ASSERT_TRUE(eventually(
      [&] {
        auto beats = portal_->heartbeats(agent_id);
        if (!beats) return false;
        for (const Json& beat : *beats) {
          const Json& sessions = beat.value("sessions_json", Json());
          if (sessions.is_string() && sessions.get<std::string>().find(target) != std::string::npos)
            return true;
        }
        return false;
      },
      70s));

  // The tunnel ends with the client; Ctrl-C ends the run.
  dialer->close_stdin();
  EXPECT_TRUE(dialer->wait_exit(20s));
  ASSERT_TRUE(run->signal(SIGINT));
  auto ended = run->wait_exit(30s);
  ASSERT_TRUE(ended) << run->output(Stream::Err);
  EXPECT_TRUE(ended->exited_with(0)) << run->output(Stream::Err);
  EXPECT_NE(run->output(Stream::Err).find("wendrel-agent stopped"), std::string::npos);
}

TEST_F(EndToEndTest, EnrolmentRefusedByThePortal) {
  auto enrol = agent_run_to_end({"enroll", "--code", "no-such-code"});
  ASSERT_TRUE(enrol);
  EXPECT_TRUE(exited(*enrol, 1));
  EXPECT_EQ(enrol->output(Stream::Out), "");
  EXPECT_EQ(enrol->output(Stream::Err).rfind("error: enrolment refused: ", 0), 0u)
      << enrol->output(Stream::Err);
  EXPECT_FALSE(std::filesystem::exists(state_dir() / "links"));
}

// A key another account owns is served with a warning on the terminal, and the enrolment that
// deletes it as planted says so on the terminal: the link is not lost without a word.
TEST_F(EndToEndTest, AForeignOwnedKeyIsReportedByRunAndByEnrol) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives a file to another user";
  constexpr std::uint32_t kNobody = 65534;
  const Json order = {{"database_id", 7},
                      {"name", "box"},
                      {"mode", "self"},
                      {"relay_urls", Json::array({relay_url_})}};
  auto code = portal_->issue_code(order);
  ASSERT_TRUE(code) << code.error().display();
  auto enrol = agent_run_to_end({"enroll", "--code", (*code)["code"].get<std::string>()});
  ASSERT_TRUE(enrol);
  ASSERT_TRUE(exited(*enrol, 0)) << enrol->output(Stream::Err);
  std::filesystem::path key;
  for (const auto& entry : std::filesystem::directory_iterator(state_dir() / "links"))
    key = entry.path() / "agent.key";
  ASSERT_EQ(::chown(key.c_str(), kNobody, kNobody), 0);

  auto started = ChildProcess::start(agent({"run"}));
  ASSERT_TRUE(started) << started.error().display();
  auto run = std::move(*started);
  EXPECT_TRUE(run->wait_for_output(
      Stream::Err,
      "agent.key was not written by an administrator or the service; the next enrolment deletes "
      "it as planted and this link with it",
      30s))
      << run->output(Stream::Err);
  ASSERT_TRUE(run->signal(SIGINT));
  ASSERT_TRUE(run->wait_exit(30s));

  auto again = portal_->issue_code(order);
  ASSERT_TRUE(again) << again.error().display();
  auto replaced = agent_run_to_end({"enroll", "--code", (*again)["code"].get<std::string>()});
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(exited(*replaced, 0)) << replaced->output(Stream::Err);
  EXPECT_NE(replaced->output(Stream::Err)
                .find("planted agent file (not written by an administrator or the service) "
                      "deleted file=" +
                      key.string()),
            std::string::npos)
      << replaced->output(Stream::Err);
  EXPECT_FALSE(std::filesystem::exists(key));
}

// `run` without a link says so, how to make one, and waits for it; Ctrl-C ends it as usual.
TEST_F(EndToEndTest, RunWithoutALinkSaysSoAndWaits) {
  auto started = ChildProcess::start(agent({"run"}));
  ASSERT_TRUE(started) << started.error().display();
  auto run = std::move(*started);
  ASSERT_TRUE(run->wait_for_output(
      Stream::Err,
      "wendrel-agent 0.1.21 running, Ctrl+C to stop\nNo link yet: make one with `wendrel enroll "
      "--code CODE` (a one-time code from the portal) or in the Wendrel window. Waiting for one; "
      "it is served as soon as it is made.\n",
      10s))
      << run->output(Stream::Err);
  // The runner takes Ctrl-C once it has written the folder's first status.
  ASSERT_TRUE(eventually([&] { return aggregate().has_value(); }, 30s)) << run->output(Stream::Err);
  EXPECT_EQ(aggregate()->state, "not-enrolled");
  EXPECT_FALSE(run->exit_status());
  run->signal(SIGINT);
  const auto ended = run->wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited_with(0)) << *ended << run->output(Stream::Err);
}

TEST_F(EndToEndTest, CommandLineExitCodes) {
  auto refused = agent_run_to_end({"enroll"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(exited(*refused, 2));
  auto version = agent_run_to_end({"--version"});
  ASSERT_TRUE(version);
  EXPECT_TRUE(exited(*version, 0));
  EXPECT_EQ(version->output(Stream::Out), "0.1.21\n");
}

// `run` whose runtime cannot start its threads (a process limit of one for an ordinary user):
// the command ends with the system's error and exit code 1, not with a crash.
TEST(RunCommandTest, AThreadThatCannotStartEndsRunWithTheSystemsError) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
  const auto prlimit = testing::find_program("prlimit");
  if (!prlimit) GTEST_SKIP() << "needs prlimit";
  constexpr std::uint32_t kNobody = 65534;
  testing::TempDir tmp;
  // The other user reaches the program and owns the (existing) state folder.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const auto program = tmp / "wendrel";
  testing::place_program(WENDREL_TEST_AGENT, program);
  const auto state = tmp / "state";
  std::filesystem::create_directory(state);
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);

  ChildOptions options;
  options.program = *prlimit;
  options.args = {"--nproc=1:1", program.string(), "run"};
  options.uid = kNobody;
  options.gid = kNobody;
  options.set_env = {{"WENDREL_STATE_DIR", state.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  options.unset_env = {"WENDREL_PORTAL"};
  auto started = ChildProcess::start(options);
  ASSERT_TRUE(started) << started.error().display();
  const auto ended = (*started)->wait_exit(30s);
  ASSERT_TRUE(ended);
  const std::string err = (*started)->output(Stream::Err);
  EXPECT_TRUE(ended->exited_with(1)) << *ended << "\n" << err;
  EXPECT_TRUE(err.ends_with(
      "\nerror: " + std::error_code(EAGAIN, std::generic_category()).message() + "\n"))
      << err;
}

}  // namespace
}  // namespace wendrel
