// The Windows service end to end under wine, against Linux peers: the program installed under
// Program Files in a wine prefix, `install --start` into wine's service manager, the link pipe's
// conversations (list, logging on and off with its marker and log file, one client at a time,
// the line limit), a binding enrolled through the pipe by one-time code against the Linux dev
// portal, a tunnel from the Linux `wendrel-dial` through the service, removal by `unlink`, then
// `stop` in order and `uninstall`. The Windows build is found at WENDREL_WINDOWS_BUILD_DIR;
// without it the test is skipped, except under CI, where it fails.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/binding_files.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/relay_process.hpp"
#include "tests/testing/wine_server.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

const fs::path kTestAgent = WENDREL_WINDOWS_TEST_AGENT;
const fs::path kPipeClient = WENDREL_WINDOWS_PIPE_CLIENT;
const fs::path kWineRun = WENDREL_WINE_RUN;
const fs::path kWinePrefixScript = WENDREL_WINE_PREFIX_SCRIPT;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

std::string unix_lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The path as a Windows program in the prefix names it: wine's drive Z: is the root.
std::string windows_path(const fs::path& path) {
  return "Z:" + path.string();
}

class WindowsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTestAgent) || !fs::exists(kPipeClient)) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "no Windows build at " << kTestAgent.parent_path();
      }
      GTEST_SKIP() << "no Windows build at " << kTestAgent.parent_path();
    }
    prefix_ = tmp_.path() / "wine";
    auto made = run_to_end(wine({kWinePrefixScript.string()}, false), 300s);
    ASSERT_TRUE(made && made->exit_status()->exited_with(0))
        << (made ? made->output(Stream::Err) : "");
    auto serving = testing::start_wine_server(prefix_);
    ASSERT_TRUE(serving) << serving.error().display();
    wine_server_ = std::move(*serving);

    testing::DevPortalOptions options;
    options.data = tmp_.path() / "portal";
    options.quiet = true;
    auto portal = testing::DevPortalProcess::start(options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);

    auto relay = testing::start_relay(WENDREL_RELAY_PROGRAM);
    ASSERT_TRUE(relay) << relay.error().display();
    relay_ = std::move(relay->process);
    relay_url_ = relay->url;

    // The program where `install` wants it, and the portal its test build takes for built in
    // (the service gets no environment of the test's).
    fs::create_directories(program().parent_path());
    fs::copy_file(kTestAgent, program(), fs::copy_options::overwrite_existing);
    fs::create_directories(program_data());
    std::ofstream(program_data() / "test-default-portal") << portal_->url() << "\n";
  }

  void TearDown() override {
    // Whatever the test left running, the prefix's own programs end with its server.
    if (wine_server_) testing::stop_wine_server(prefix_);
  }

  fs::path program() const {
    return prefix_ / "drive_c" / "Program Files" / "Wendrel" / "Wendrel.exe";
  }
  fs::path program_data() const { return prefix_ / "drive_c" / "ProgramData"; }
  fs::path state_dir() const { return program_data() / "Wendrel"; }

  // A program in the prefix through the wine runner; `windows` runs a Windows program.
  ChildOptions wine(std::vector<std::string> args, bool windows = true) {
    ChildOptions options;
    options.program = windows ? kWineRun : fs::path(args.front());
    if (!windows) args.erase(args.begin());
    options.args = std::move(args);
    options.set_env = {{"WINEPREFIX", prefix_.string()}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}};
    options.unset_env = {"WENDREL_STATE_DIR", "WENDREL_PORTAL", "HTTP_PROXY",  "HTTPS_PROXY",
                         "ALL_PROXY",         "http_proxy",     "https_proxy", "all_proxy"};
    return options;
  }

  // The installed program, named as Windows names it: `install` registers only that copy. Wine
  // keeps no owners, so its user's files count as the Administrators' (the take-back at
  // uninstall checks them).
  ChildOptions agent(std::vector<std::string> args) {
    args.insert(args.begin(), "C:\\Program Files\\Wendrel\\Wendrel.exe");
    ChildOptions options = wine(std::move(args));
    options.set_env["WENDREL_TEST_WINE_OWNERS"] = "1";
    return options;
  }

  std::unique_ptr<ChildProcess> run_to_end(ChildOptions options,
                                           std::chrono::milliseconds bound = 120s) {
    auto child = ChildProcess::start(std::move(options));
    EXPECT_TRUE(child) << child.error().display();
    if (!child) return nullptr;
    EXPECT_TRUE((*child)->wait_exit(bound));
    return std::move(*child);
  }

  // Runs the program to its end: exit code, standard output, standard error.
  struct Run {
    int code = -1;
    std::string out;
    std::string err;
  };
  Run run_agent(std::vector<std::string> args) {
    auto child = run_to_end(agent(std::move(args)));
    Run run;
    if (!child) return run;
    auto status = child->exit_status();
    if (status && status->exited_with(0)) run.code = 0;
    if (status && status->exited_with(1)) run.code = 1;
    run.out = unix_lines(child->output(Stream::Out));
    run.err = unix_lines(child->output(Stream::Err));
    return run;
  }

  // One conversation on the link pipe: the request's bytes as sent, the answer lines as JSON.
  std::unique_ptr<ChildProcess> start_client(const std::string& request, const fs::path& go = {}) {
    const fs::path file = tmp_.path() / ("request-" + std::to_string(requests_++));
    std::ofstream(file, std::ios::binary) << request;
    std::vector<std::string> args = {kPipeClient.string(), windows_path(file)};
    if (!go.empty()) args.insert(args.end(), {"--go", windows_path(go)});
    auto child = ChildProcess::start(wine(std::move(args)));
    EXPECT_TRUE(child) << child.error().display();
    return child ? std::move(*child) : nullptr;
  }
  std::vector<Json> talk(const std::string& request) {
    auto client = start_client(request);
    std::vector<Json> lines;
    if (!client || !client->wait_exit(180s)) return lines;
    std::istringstream out(unix_lines(client->output(Stream::Out)));
    std::string line;
    while (std::getline(out, line)) {
      if (line == "connected") continue;
      lines.push_back(Json::parse(line, nullptr, false));
    }
    EXPECT_FALSE(lines.empty()) << client->output(Stream::Err);
    return lines;
  }

  std::string issue_code(const std::string& name) {
    auto code = portal_->issue_code(Json{{"database_id", 7},
                                         {"database_name", "Lab"},
                                         {"name", name},
                                         {"mode", "self"},
                                         {"relay_urls", Json::array({relay_url_})}});
    EXPECT_TRUE(code) << code.error().display();
    return code ? (*code)["code"].get<std::string>() : std::string();
  }

  testing::TempDir tmp_;
  fs::path prefix_;
  std::unique_ptr<ChildProcess> wine_server_;
  std::unique_ptr<testing::DevPortalProcess> portal_;
  std::unique_ptr<ChildProcess> relay_;
  std::string relay_url_;
  int requests_ = 0;
};

// An HTTP server on loopback that answers every GET with a fixed page.
class WebPage {
 public:
  WebPage() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello through the service", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WebPage() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WindowsServiceTest, InstallServeConverseStopUninstall) {
  // Installed and started. Wine's service manager lacks the setting that applies the failure
  // actions to error exits, so `install` stops there, with the service registered; `start`
  // then starts it.
  const Run installed = run_agent({"install", "--start"});
  if (installed.code == 0) {
    EXPECT_EQ(installed.out,
              "Service Wendrel installed (auto-start, LocalService). Enrol, then run `wendrel "
              "start`.\n");
  } else {
    EXPECT_EQ(installed.err, "error: IO error in winapi call: Invalid level. (os error 124)\n");
    std::cout << "[ NOTE     ] wine: " << installed.err;
    const Run started = run_agent({"start"});
    ASSERT_EQ(started.code, 0) << started.err;
  }

  // The pipe, once the service serves it: no link yet.
  std::vector<Json> lines;
  ASSERT_TRUE(eventually(
      [&] {
        lines = talk("{\"method\":\"list\",\"v\":1}\n");
        return lines.size() == 1 && lines[0]["ok"] == true;
      },
      120s));
  EXPECT_EQ(lines[0].dump(), R"({"links":[],"ok":true,"type":"done"})");

  // Logging on writes the marker, and the log file begins with the switch.
  lines = talk("{\"method\":\"logging\",\"on\":true,\"v\":1}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"logging":true,"ok":true,"type":"done"})");
  EXPECT_TRUE(fs::exists(state_dir() / "logging-on"));
  const std::string log_text = read_text(state_dir() / "wendrel-agent.log");
  EXPECT_NE(log_text.substr(0, log_text.find('\n')).find("log file turned on"), std::string::npos)
      << log_text;

  // A second client while one talks is turned away by the pipe itself; the first goes on.
  const fs::path go = tmp_.path() / "go";
  auto holder = start_client("{\"method\":\"list\",\"v\":1}\n", go);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->wait_for_output(Stream::Out, "connected", 120s))
      << holder->output(Stream::Err);
  auto second = start_client("{\"method\":\"list\",\"v\":1}\n");
  ASSERT_TRUE(second && second->wait_exit(120s));
  EXPECT_TRUE(second->exit_status()->exited_with(1));
  EXPECT_NE(second->output(Stream::Err).find("(os error 231)"), std::string::npos)
      << second->output(Stream::Err);
  std::ofstream(go) << "go";
  ASSERT_TRUE(holder->wait_exit(120s));
  EXPECT_NE(holder->output(Stream::Out).find("\"ok\":true"), std::string::npos)
      << holder->output(Stream::Out) << holder->output(Stream::Err);

  // A request line over the limit is refused with one failure line.
  lines = talk(std::string(16385, 'x'));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].dump(),
      R"({"error":"failed","message":"the Wendrel window sent a line longer than 16384 bytes","ok":false,"type":"done"})");

  // Enrolment by code through the pipe against the Linux portal; the service takes the new
  // binding up at once.
  lines = talk("{\"code\":\"" + issue_code("winsvc") + "\",\"method\":\"code\",\"v\":1}\n");
  ASSERT_FALSE(lines.empty());
  const Json& enrolment = lines.back();
  {
    // The new binding serves a tunnel, then goes.
    EXPECT_EQ(enrolment["ok"], true) << enrolment.dump();
    EXPECT_EQ(enrolment["service"], "restarted") << enrolment.dump();
    EXPECT_EQ(enrolment["name"], "winsvc");
    const std::string added = enrolment.value("agent_id", std::string());
    ASSERT_EQ(added.size(), 64u) << enrolment.dump();
    ASSERT_TRUE(eventually(
        [&] {
          auto status = read_status(state_dir() / "links" / added);
          return status && *status && (**status).state == "connected";
        },
        120s));

    // A tunnel from Linux through the service's endpoint.
    WebPage page;
    const SigningKeyPair client = SigningKeyPair::generate();
    const fs::path key_file = tmp_.path() / "client.key";
    testing::write_text(key_file, to_hex(std::span(client.seed().data(), client.seed().size())));
    auto pass = portal_->mint_pass(added, to_hex(client.public_key()), "127.0.0.1",
                                   static_cast<std::uint16_t>(page.port()));
    ASSERT_TRUE(pass) << pass.error().display();
    ChildOptions options;
    options.program = WENDREL_DIAL_PROGRAM;
    options.args = {added, "--pass", *pass, "--key", key_file.string(), "--relay", relay_url_};
    options.stdin_pipe = true;
    auto dialed = ChildProcess::start(options);
    ASSERT_TRUE(dialed) << dialed.error().display();
    auto& dial = **dialed;
    ASSERT_TRUE(dial.wait_for_output(Stream::Err, "tunnel open", 90s)) << dial.output(Stream::Err);
    ASSERT_TRUE(dial.write_stdin("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(dial.wait_for_output(Stream::Out, "hello through the service", 60s))
        << dial.output(Stream::Out) << dial.output(Stream::Err);
    dial.close_stdin();
    EXPECT_TRUE(dial.wait_exit(30s));

    // `unlink` through the pipe, run elevated (as wine runs every program): removed.
    const Run unlinked = run_agent({"unlink", added});
    ASSERT_EQ(unlinked.code, 0) << unlinked.err;
    EXPECT_EQ(unlinked.out, "Removed " + added + " from this computer.\n");
    EXPECT_FALSE(fs::exists(state_dir() / "links" / added));
  }

  // An unknown link: the service has none such.
  const Run unknown = run_agent({"unlink", std::string(64, 'a')});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err, "error: this computer has no such link\n");

  // Logging off: the marker goes.
  lines = talk("{\"method\":\"logging\",\"on\":false,\"v\":1}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"logging":false,"ok":true,"type":"done"})");
  EXPECT_FALSE(fs::exists(state_dir() / "logging-on"));

  // Stopped in order: the runner ends its bindings, the service reports it stopped; the log
  // (on again) shows the end. Then removed, the state folder left in place.
  lines = talk("{\"method\":\"logging\",\"on\":true,\"v\":1}\n");
  ASSERT_EQ(lines.size(), 1u);
  const Run stopped = run_agent({"stop"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(eventually(
      [&] {
        return read_text(state_dir() / "wendrel-agent.log").find("wendrel-agent stopped") !=
               std::string::npos;
      },
      120s))
      << read_text(state_dir() / "wendrel-agent.log");
  const Run again = run_agent({"stop"});
  EXPECT_EQ(again.code, 0) << again.err;
  const Run removed = run_agent({"uninstall"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Service removed. The state directory was left in place.\n");
  EXPECT_TRUE(fs::exists(state_dir()));
  const Run missing = run_agent({"start"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("(os error 1060)"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace wendrel
