// The Windows program end to end under wine, against Linux peers: the dev portal and a relay on
// 127.0.0.1, `wendrel.exe enroll` by one-time code, `wendrel.exe run`, tunnels from the Linux
// `wendrel-dial` through the relay and then directly to the Windows agent, an HTTP request
// answered through each, `status --json`, the state files in the wine prefix's ProgramData, and
// Ctrl-C. The Windows build is found at WENDREL_WINDOWS_BUILD_DIR (CMake cache variable, by
// default build/windows); without it the test is skipped, except under CI, where it fails.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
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

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::Stream;

const std::filesystem::path kWindowsProgram = WENDREL_WINDOWS_PROGRAM;
// wendrel.exe's own main with the portal the test names as its built-in one.
const std::filesystem::path kWindowsTestAgent = WENDREL_WINDOWS_TEST_AGENT;
const std::filesystem::path kWineRun = WENDREL_WINE_RUN;
const std::filesystem::path kWinePrefixScript = WENDREL_WINE_PREFIX_SCRIPT;
const std::filesystem::path kDescriptorProgram = WENDREL_WINDOWS_DESCRIPTOR_PROGRAM;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

bool exited(const ChildProcess& child, int code) {
  const auto status = child.exit_status();
  return status && status->exited_with(code);
}

// The text as a Windows console program writes it, with its line ends made "\n".
std::string unix_lines(std::string text) {
  std::erase(text, '\r');
  return text;
}

// An HTTP server on loopback that answers every GET with a fixed page.
class WebPage {
 public:
  WebPage() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("hello from the Linux side", "text/plain");
    });
    // A kept-alive connection stays, and its tunnel with it, while the test looks at it.
    server_.set_keep_alive_timeout(300);
    server_.set_read_timeout(300, 0);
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

class WindowsEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kWindowsProgram) || !std::filesystem::exists(kWindowsTestAgent)) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") {
        FAIL() << "no Windows build at " << kWindowsProgram << " (cmake --preset windows && "
               << "cmake --build --preset windows)";
      }
      GTEST_SKIP() << "no Windows build at " << kWindowsProgram;
    }
    prefix_ = tmp_.path() / "wine";

    // The prefix is made once for the test, then one wine server serves every program in it.
    auto made = run_to_end(wine_options(kWinePrefixScript, {}), 300s);
    ASSERT_TRUE(made && exited(*made, 0)) << (made ? made->output(Stream::Err) : "");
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
  }

  void TearDown() override {
    if (wine_server_) testing::stop_wine_server(prefix_);
  }

  ChildOptions wine_options(const std::filesystem::path& program, std::vector<std::string> args) {
    ChildOptions options;
    options.program = program;
    options.args = std::move(args);
    options.set_env = {{"WINEPREFIX", prefix_.string()}, {"WINEDEBUG", "-all"}, {"DISPLAY", ""}};
    options.unset_env = {"WENDREL_STATE_DIR", "HTTP_PROXY",  "HTTPS_PROXY", "ALL_PROXY",
                         "http_proxy",        "https_proxy", "all_proxy"};
    return options;
  }

  // The Windows program under wine, with the dev portal as its built-in portal.
  ChildOptions agent(std::vector<std::string> args) {
    args.insert(args.begin(), kWindowsTestAgent.string());
    ChildOptions options = wine_options(kWineRun, std::move(args));
    options.set_env["WENDREL_TEST_DEFAULT_PORTAL"] = portal_->url();
    options.set_env["WENDREL_TEST_WINE_OWNERS"] = "1";
    options.unset_env.push_back("WENDREL_PORTAL");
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

  // The state folder: ProgramData\Wendrel inside the prefix.
  std::filesystem::path state_dir() const {
    return prefix_ / "drive_c" / "ProgramData" / "Wendrel";
  }

  std::optional<Status> aggregate() const {
    auto status = read_status(state_dir());
    if (!status || !*status) return std::nullopt;
    return **status;
  }

  // wendrel-dial to the agent with a pass for `target_port`, its stream piped.
  std::unique_ptr<ChildProcess> dial(const std::string& agent_id, int target_port,
                                     std::vector<std::string> where) {
    const SigningKeyPair client = SigningKeyPair::generate();
    const auto key_file = tmp_.path() / ("client-" + std::to_string(dials_++) + ".key");
    testing::write_text(key_file, to_hex(std::span(client.seed().data(), client.seed().size())));
    auto pass = portal_->mint_pass(agent_id, to_hex(client.public_key()), "127.0.0.1",
                                   static_cast<std::uint16_t>(target_port));
    EXPECT_TRUE(pass) << pass.error().display();
    if (!pass) return nullptr;
    ChildOptions options;
    options.program = WENDREL_DIAL_PROGRAM;
    options.args = {agent_id, "--pass", *pass, "--key", key_file.string()};
    options.args.insert(options.args.end(), where.begin(), where.end());
    options.stdin_pipe = true;
    auto started = ChildProcess::start(options);
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return nullptr;
    return std::move(*started);
  }

  // One HTTP request through the dialled tunnel, answered by the page.
  static void request_through(ChildProcess& dialer) {
    ASSERT_TRUE(dialer.wait_for_output(Stream::Err, "tunnel open", 60s))
        << dialer.output(Stream::Err);
    ASSERT_TRUE(dialer.write_stdin("GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(dialer.wait_for_output(Stream::Out, "hello from the Linux side", 30s))
        << dialer.output(Stream::Out) << dialer.output(Stream::Err);
    EXPECT_EQ(dialer.output(Stream::Out).rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << dialer.output(Stream::Out);
  }

  // The owner and access list of a file in the prefix as SDDL, read by a Windows program.
  std::string descriptor(const std::filesystem::path& path) {
    auto read = run_to_end(
        wine_options(kWineRun, {kDescriptorProgram.string(), "Z:" + path.string()}), 60s);
    if (!read || !exited(*read, 0)) return "(unreadable)";
    return unix_lines(read->output(Stream::Out));
  }

  testing::TempDir tmp_;
  std::filesystem::path prefix_;
  std::unique_ptr<ChildProcess> wine_server_;
  std::unique_ptr<testing::DevPortalProcess> portal_;
  std::unique_ptr<ChildProcess> relay_;
  std::string relay_url_;
  int dials_ = 0;
};

TEST_F(WindowsEndToEndTest, EnrolRunTunnelsStatusFilesAndCtrlC) {
  auto code = portal_->issue_code(Json{{"database_id", 7},
                                       {"database_name", "Lab"},
                                       {"name", "winbox"},
                                       {"mode", "self"},
                                       {"relay_urls", Json::array({relay_url_})}});
  ASSERT_TRUE(code) << code.error().display();

  // The shipped program runs under wine.
  auto version = run_to_end(wine_options(kWineRun, {kWindowsProgram.string(), "--version"}));
  ASSERT_TRUE(version);
  EXPECT_TRUE(exited(*version, 0)) << version->output(Stream::Err);
  EXPECT_EQ(unix_lines(version->output(Stream::Out)), "0.1.21\n");

  // Enrol by one-time code.
  auto enrol = run_to_end(agent({"enroll", "--code", (*code)["code"].get<std::string>()}));
  ASSERT_TRUE(enrol);
  ASSERT_TRUE(exited(*enrol, 0)) << enrol->output(Stream::Err);
  const std::string said = unix_lines(enrol->output(Stream::Out));
  std::smatch found;
  ASSERT_TRUE(std::regex_search(
      said, found,
      std::regex("^Linked to database 7 as \"winbox\" \\(self mode\\)\\. Agent id: "
                 "([0-9a-f]{64})\n")))
      << said << enrol->output(Stream::Err);
  const std::string agent_id = found[1];
  const std::filesystem::path binding = state_dir() / "links" / agent_id;

  // Run: the binding heartbeats and connects to its relay.
  auto started = ChildProcess::start(agent({"run"}));
  ASSERT_TRUE(started) << started.error().display();
  auto run = std::move(*started);
  ASSERT_TRUE(run->wait_for_output(Stream::Err, "running, Ctrl+C to stop", 60s))
      << run->output(Stream::Err);
  ASSERT_TRUE(eventually(
      [&] {
        auto top = aggregate();
        return top && top->state == "connected";
      },
      90s))
      << run->output(Stream::Err);

  // A tunnel through the relay, kept open by a local listener; the connection then finds the
  // direct path to the agent.
  WebPage page;
  auto relayed = dial(agent_id, page.port(), {"--relay", relay_url_, "--listen", "127.0.0.1:0"});
  ASSERT_TRUE(relayed);
  std::smatch listening;
  const std::regex listening_on("listening on 127\\.0\\.0\\.1:([0-9]+)");
  const auto has = [&](const std::regex& pattern) {
    return [&pattern](std::string_view text) {
      const std::string copy(text);
      return std::regex_search(copy, pattern);
    };
  };
  ASSERT_TRUE(relayed->wait_for_output(Stream::Err, has(listening_on), 60s))
      << relayed->output(Stream::Err);
  std::string err = relayed->output(Stream::Err);
  ASSERT_TRUE(std::regex_search(err, listening, listening_on));
  httplib::Client local("127.0.0.1", std::stoi(listening[1]));
  local.set_read_timeout(60, 0);
  local.set_keep_alive(true);
  auto answer = local.Get("/");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error()) << relayed->output(Stream::Err);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "hello from the Linux side");
  std::smatch direct;
  // The path search never probes loopback, so the direct path is one of the machine's other
  // addresses (IPv6 in brackets).
  const std::regex direct_path("path: direct ([^ ,]+:[0-9]+),");
  ASSERT_TRUE(relayed->wait_for_output(Stream::Err, has(direct_path), 90s))
      << relayed->output(Stream::Err);
  err = relayed->output(Stream::Err);
  ASSERT_TRUE(std::regex_search(err, direct, direct_path));
  const std::string agent_address = direct[1];

  // `status --json` shows the tunnel.
  const std::string target = "127.0.0.1:" + std::to_string(page.port());
  ASSERT_TRUE(eventually(
      [&] {
        auto top = aggregate();
        return top && top->active_tunnels.size() == 1 && top->active_tunnels[0].target == target;
      },
      60s));
  auto json = run_to_end(agent({"status", "--json"}));
  ASSERT_TRUE(json);
  EXPECT_TRUE(exited(*json, 0)) << json->output(Stream::Err);
  const Json whole = Json::parse(unix_lines(json->output(Stream::Out)));
  EXPECT_EQ(whole["state"], "connected");
  ASSERT_EQ(whole["active_tunnels"].size(), 1u) << whole.dump();
  EXPECT_EQ(whole["active_tunnels"][0]["target"], target);
  ASSERT_EQ(whole["links"].size(), 1u);
  EXPECT_EQ(whole["links"][0]["agent_id"], agent_id);
  local.stop();
  relayed.reset();

  // A tunnel straight to the agent's own UDP address, no relay at all.
  auto straight = dial(agent_id, page.port(), {"--direct", agent_address});
  ASSERT_TRUE(straight);
  request_through(*straight);
  straight->close_stdin();
  EXPECT_TRUE(straight->wait_exit(30s));

  // The files of the state folder: the binding's three, the aggregate status; nothing else of
  // the agent's below `links`.
  for (const char* name : {"agent.key", "state.json", "status.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(binding / name)) << name;
  }
  EXPECT_EQ(std::filesystem::file_size(binding / "agent.key"), 32u);
  EXPECT_TRUE(std::filesystem::is_regular_file(state_dir() / "status.json"));
  std::vector<std::string> binding_files;
  for (const auto& entry : std::filesystem::directory_iterator(binding)) {
    binding_files.push_back(entry.path().filename().string());
  }
  std::sort(binding_files.begin(), binding_files.end());
  EXPECT_EQ(binding_files, (std::vector<std::string>{"agent.key", "state.json", "status.json"}));
  auto state = read_state(binding);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->agent_id, agent_id);
  EXPECT_EQ((*state)->portal_url, portal_->url());

  // Their descriptors as the system reads them back. Wine keeps none of its own (it maps them to
  // Unix permission bits), so what a Windows machine would show is checked only where the
  // system kept it.
  const std::string folder = descriptor(state_dir());
  const std::string key = descriptor(binding / "agent.key");
  if (folder.rfind("O:BA", 0) == 0) {
    EXPECT_EQ(folder,
              "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)"
              "(A;OICI;0x1200a9;;;BU)\n");
    EXPECT_NE(key.find("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x130089;;;LS)"), std::string::npos) << key;
  } else {
    std::cout << "descriptors as wine shows them: state folder " << folder << "agent.key " << key;
  }

  // Ctrl-C ends the run in order.
  ASSERT_TRUE(run->signal(SIGINT));
  auto ended = run->wait_exit(60s);
  ASSERT_TRUE(ended) << run->output(Stream::Err);
  EXPECT_TRUE(ended->exited_with(0)) << *ended << run->output(Stream::Err);
  EXPECT_NE(run->output(Stream::Err).find("wendrel-agent stopped"), std::string::npos)
      << run->output(Stream::Err);
}

}  // namespace
}  // namespace wendrel
