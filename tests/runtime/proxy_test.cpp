// The portal client and a real proxy: the agent's requests reach the dev portal (a process of
// its own) through tinyproxy when the proxy variables say so, and go direct when the bypass
// list names the portal's host; over plain HTTP (the proxy forwards the request) and over HTTPS
// (the proxy tunnels it with CONNECT). The proxy's log shows which requests it carried, the
// portal's record which heartbeats arrived.
#include <netinet/in.h>
#include <stdlib.h>  // setenv, unsetenv
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/heartbeat.hpp"
#include "runtime/portal_client.hpp"
#include "support/crypto.hpp"
#include "support/hex.hpp"
#include "tests/p2p/test_certificates.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/tinyproxy_process.hpp"

namespace wendrel {
namespace {

using namespace std::chrono_literals;
using testing::DevPortalProcess;
using testing::TinyProxyProcess;

constexpr std::chrono::milliseconds kBound = 10s;

// The variables the portal client reads its proxy from.
constexpr std::array<const char*, 8> kProxyVariables = {"NO_PROXY",   "no_proxy",    "ALL_PROXY",
                                                        "all_proxy",  "HTTPS_PROXY", "https_proxy",
                                                        "HTTP_PROXY", "http_proxy"};

// Clears the proxy variables for its life (whatever the test runner's environment holds) and
// puts the old values back at the end. The tests of one program run one after another, and
// nothing else here reads the environment while a test changes it.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* name : kProxyVariables)
      saved_.emplace_back(name, nullptr);
  }

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<testing::ScopedEnv> saved_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  auto port = testing::free_tcp_port();
  EXPECT_TRUE(port) << port.error().display();
  return port ? *port : std::uint16_t{1};
}

// A loopback port that takes connections (the kernel completes them) but never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000001u);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

enum class Scheme { Http, Https };

// One dev portal (plain HTTP or HTTPS with a throwaway CA), one tinyproxy and one enrolled agent
// per test.
class ProxyTest : public ::testing::TestWithParam<Scheme> {
 protected:
  void SetUp() override {
    if (!testing::tinyproxy_available()) {
      GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs it)";
    }
    testing::DevPortalOptions options;
    options.data = dir_ / "portal";
    if (tls()) {
      test::TestCertificates certificates;
      const auto pair = certificates.server({"localhost"}, {{127, 0, 0, 1}});
      testing::write_text(dir_ / "portal.crt", pair.certificate_pem);
      testing::write_text(dir_ / "portal.key", pair.key_pem);
      testing::write_text(dir_ / "ca.pem", certificates.ca_pem());
      options.tls_cert = dir_ / "portal.crt";
      options.tls_key = dir_ / "portal.key";
      client_options_.ca_file = (dir_ / "ca.pem").string();
    }
    auto portal = DevPortalProcess::start(options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);
    ASSERT_EQ(portal_->url().rfind(tls() ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u)
        << portal_->url();

    auto proxy = TinyProxyProcess::start(dir_.path());
    ASSERT_TRUE(proxy) << proxy.error().display();
    proxy_ = std::move(*proxy);

    agent_id_ = to_hex(key_.public_key());
    auto added = portal_->add_agent(agent_id_);
    ASSERT_TRUE(added) << added.error().display();
  }

  bool tls() const { return GetParam() == Scheme::Https; }

  // What the proxy logs for a request of the client to the portal: the forwarded POST, or the
  // tunnel's CONNECT.
  std::string proxied_request() const {
    if (!tls()) return "POST " + portal_->url() + std::string(kHeartbeatPath) + " HTTP/1.1";
    return "CONNECT " + portal_->url().substr(std::string("https://").size()) + " HTTP/1.1";
  }

  // A client built now, its proxy chosen from the process environment.
  PortalClient client() const { return portal_client(portal_->url(), client_options_); }

  Result<PortalAnswer> heartbeat(const PortalClient& portal) {
    return send_heartbeat(portal, agent_id_, key_, std::nullopt, std::nullopt);
  }

  std::size_t heartbeats_received() {
    auto list = portal_->heartbeats(agent_id_);
    EXPECT_TRUE(list) << list.error().display();
    return list ? list->size() : 0;
  }

  // Sends a heartbeat with `portal`, checks that the portal took it, and tells whether it went
  // through the proxy. After each heartbeat the test sends a marker request of its own through
  // the proxy (a plain POST to the command port, with a path of its own). The proxy logs each
  // request line before it forwards the request, and a heartbeat is answered before its marker
  // is sent, so the request lines between the previous marker and this one are exactly what
  // the heartbeat sent through the proxy.
  std::optional<bool> went_through_proxy(const PortalClient& portal) {
    const std::size_t received = heartbeats_received();
    auto answer = heartbeat(portal);
    EXPECT_TRUE(answer) << answer.error().display() << "\nproxy log:\n" << proxy_->log();
    if (!answer) return std::nullopt;
    EXPECT_EQ(answer->status, 200) << answer->body.dump();
    auto reply = read_heartbeat_reply(answer->body);
    EXPECT_TRUE(reply && reply->ok && !reply->revoked) << answer->body.dump();
    auto list = portal_->heartbeats(agent_id_);
    EXPECT_TRUE(list) << list.error().display();
    if (!list || list->size() != received + 1) {
      ADD_FAILURE() << "the portal did not record the heartbeat";
      return std::nullopt;
    }
    EXPECT_EQ(list->back()["signature_ok"], true);

    const std::string previous = marker_path();
    ++markers_;
    const std::string current = marker_path();
    PortalClientOptions marked;
    marked.proxy = ProxyChoice{proxy_->url(), {}};
    auto marker = portal_post(portal_client(portal_->admin_url(), marked), current, Json::object());
    EXPECT_TRUE(marker) << marker.error().display();
    const std::string current_line = "POST " + portal_->admin_url() + current + " HTTP/1.1";
    if (!proxy_->wait_for_requests(current_line, 1, kBound)) {
      ADD_FAILURE() << "the marker did not go through the proxy:\n" << proxy_->log();
      return std::nullopt;
    }
    const auto requests = proxy_->requests();
    const std::string previous_line = "POST " + portal_->admin_url() + previous + " HTTP/1.1";
    auto from = std::find(requests.begin(), requests.end(), previous_line);
    from = from == requests.end() ? requests.begin() : from + 1;
    const auto to = std::find(from, requests.end(), current_line);
    const std::vector<std::string> carried(from, to);
    if (carried.empty()) return false;
    EXPECT_EQ(carried, std::vector<std::string>{proxied_request()}) << proxy_->log();
    return true;
  }

  std::string marker_path() const { return "/proxy-marker-" + std::to_string(markers_); }

  testing::TempDir dir_;
  SigningKeyPair key_ = SigningKeyPair::generate();
  std::string agent_id_;
  PortalClientOptions client_options_;
  std::unique_ptr<DevPortalProcess> portal_;
  std::unique_ptr<TinyProxyProcess> proxy_;
  int markers_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Schemes, ProxyTest, ::testing::Values(Scheme::Http, Scheme::Https),
                         [](const ::testing::TestParamInfo<Scheme>& scheme) {
                           return scheme.param == Scheme::Http ? "Http" : "Https";
                         });

TEST_P(ProxyTest, VariablesRouteTheHeartbeatThroughTheProxyOrAroundIt) {
  const std::string proxy = proxy_->url();
  const std::string proxy_port = std::to_string(proxy_->port());
  // A proxy that would make the heartbeat fail, where a variable must be passed over.
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> variables;
    bool through_proxy;
  };
  // One proxy serves every request of the client, whatever the scheme of the portal's URL:
  // HTTPS_PROXY for an http portal and HTTP_PROXY for an https one too.
  const std::vector<Case> cases = {
      {"no variable", {}, false},
      {"ALL_PROXY", {{"ALL_PROXY", proxy}}, true},
      {"all_proxy", {{"all_proxy", proxy}}, true},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, true},
      {"https_proxy", {{"https_proxy", proxy}}, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy}}, true},
      {"http_proxy", {{"http_proxy", proxy}}, true},
      {"a value without a scheme is an http proxy",
       {{"HTTPS_PROXY", "127.0.0.1:" + proxy_port}},
       true},
      {"the first variable set wins", {{"HTTPS_PROXY", proxy}, {"HTTP_PROXY", dead}}, true},
      {"a value that is no proxy URL is passed over",
       {{"ALL_PROXY", "ftp://127.0.0.1:21"}, {"http_proxy", proxy}},
       true},
      {"NO_PROXY names the host", {{"NO_PROXY", "127.0.0.1"}, {"HTTPS_PROXY", proxy}}, false},
      {"no_proxy list with blanks",
       {{"no_proxy", " portal.example , 127.0.0.1"}, {"HTTP_PROXY", proxy}},
       false},
      {"NO_PROXY *", {{"NO_PROXY", "*"}, {"ALL_PROXY", proxy}}, false},
      {"NO_PROXY address block", {{"NO_PROXY", "127.0.0.0/8"}, {"HTTP_PROXY", proxy}}, false},
      {"NO_PROXY names another host",
       {{"NO_PROXY", "portal.example"}, {"HTTP_PROXY", proxy}},
       true},
      {"an empty NO_PROXY hides no_proxy",
       {{"NO_PROXY", ""}, {"no_proxy", "127.0.0.1"}, {"HTTP_PROXY", proxy}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProxyEnvironment env;
    for (const auto& [name, value] : c.variables)
      env.set(name, value);
    EXPECT_EQ(went_through_proxy(client()), c.through_proxy);
  }
}

TEST_P(ProxyTest, TheProxyIsChosenWhenTheClientIsBuilt) {
  std::optional<PortalClient> proxied;
  std::optional<PortalClient> direct;
  {
    ProxyEnvironment env;
    env.set("HTTPS_PROXY", proxy_->url());
    proxied.emplace(client());
  }
  {
    ProxyEnvironment env;
    direct.emplace(client());
    env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_EQ(went_through_proxy(*proxied), true);
    EXPECT_EQ(went_through_proxy(*direct), false);
  }
}

TEST_P(ProxyTest, AProxyThatIsDownIsATransportError) {
  ProxyEnvironment env;
  env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(closed_port()));
  auto answer = heartbeat(client());
  ASSERT_FALSE(answer) << answer->status;
  EXPECT_NE(answer.error().kind(), ErrorKind::TimedOut) << answer.error().display();
  EXPECT_FALSE(answer.error().display().empty());
  EXPECT_EQ(heartbeats_received(), 0u);
}

TEST_P(ProxyTest, AProxyThatNeverAnswersEndsAtTheTimeLimit) {
  SilentListener silent;
  ProxyEnvironment env;
  env.set("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(silent.port()));
  client_options_.timeout = 500ms;
  auto answer = heartbeat(client());
  ASSERT_FALSE(answer) << answer->status;
  EXPECT_EQ(answer.error().kind(), ErrorKind::TimedOut) << answer.error().display();
  EXPECT_EQ(heartbeats_received(), 0u);
}

TEST_P(ProxyTest, TheProxysOwnErrorAnswer) {
  // The proxy cannot reach the target. Over plain HTTP it answers with its own HTML error page:
  // an answer whose body is not JSON. A tunnel that it refuses is a transport error. (A GET:
  // tinyproxy answers before reading a request body, and closing on the unread body may reset
  // the connection before the client has read the answer.)
  ProxyEnvironment env;
  env.set("HTTP_PROXY", proxy_->url());
  const std::string nowhere =
      std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(closed_port());
  auto answer = portal_get(portal_client(nowhere, client_options_), kHeartbeatPath);
  if (tls()) {
    ASSERT_FALSE(answer) << answer->status;
    EXPECT_NE(answer.error().display().find("CONNECT"), std::string::npos)
        << answer.error().display();
  } else {
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_GE(answer->status, 500);
    EXPECT_TRUE(answer->body.is_null());
    EXPECT_EQ(portal_error_text(*answer), "HTTP " + std::to_string(answer->status));
  }
  const std::string request = tls() ? "CONNECT " + nowhere.substr(std::string("https://").size())
                                    : "GET " + nowhere + std::string(kHeartbeatPath);
  EXPECT_TRUE(proxy_->wait_for_requests(request, 1, kBound)) << proxy_->log();
}

}  // namespace
}  // namespace wendrel
