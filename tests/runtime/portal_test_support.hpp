// A small HTTP server on loopback for the portal client's tests: it records every request and
// answers through handlers the test installs. Handlers that stall wait on `gate`, which opens
// when the server goes away, so no test waits for a stalled handler at its end.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/binding_files.hpp"
#include "runtime/supervisor_settings.hpp"
#include "support/hex.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string target;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate opens or `limit` passes.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TestServer {
 public:
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
  }
  ~TestServer() {
    gate.open();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Routes whose requests are recorded before `handler` answers them.
  void post(const std::string& pattern, Handler handler) {
    server_.Post(pattern, recorded(std::move(handler)));
  }
  void get(const std::string& pattern, Handler handler) {
    server_.Get(pattern, recorded(std::move(handler)));
  }
  httplib::Server& http() { return server_; }
  // Starts serving; call after the routes are installed.
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

  Gate gate;

 private:
  httplib::Server::Handler recorded(Handler handler) {
    return
        [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard<std::mutex> hold(mutex_);
            seen_.push_back(SeenRequest{req.method, req.path, req.target, req.headers, req.body});
          }
          handler(req, res);
        };
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A supervisor's settings with short timings for tests: heartbeats every 40 ms, retries from
// 20 ms to 80 ms, no jitter, relay checks out of the way; the portal at `portal_url`, reached
// without a proxy. The starter and the registry are the caller's.
inline SupervisorSettings fast_supervisor_settings(const StateDir& dir,
                                                   const std::string& portal_url) {
  using namespace std::chrono_literals;
  PortalClientOptions options;
  options.proxy = ProxyChoice{};
  SupervisorSettings s;
  s.dir = dir;
  s.heartbeat_interval = 40ms;
  s.watch_period = 10ms;
  s.idle_recheck = 10ms;
  s.heartbeat_retry_min = 20ms;
  s.heartbeat_retry_max = 80ms;
  s.relay_recheck_after = 1h;
  s.relay_restart_after = 1h;
  s.relay_restart_backoff_min = 1h;
  s.relay_restart_backoff_max = 1h;
  s.heartbeat_jitter = false;
  s.portal = std::make_shared<const PortalClient>(portal_client(portal_url, options));
  return s;
}

// Registers `agent_id` with the dev portal as its test agents have it: name "box", mode "self",
// the one relay `relay_url`.
inline Result<dev::DevAgent> put_test_agent(dev::DevPortal& portal, const std::string& agent_id,
                                            const std::string& relay_url) {
  return portal.put_agent(Json::parse(R"({"agent_id":")" + agent_id +
                                      R"(","name":"box","mode":"self","relay_urls":[")" +
                                      relay_url + R"("]})"));
}

// A folder for the running test under the temporary folder, named `prefix`-pid-test, emptied of
// what an earlier run left; the caller makes and removes it.
inline std::filesystem::path test_root(const std::string& prefix) {
  const auto root = std::filesystem::temp_directory_path() /
                    (prefix + "-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(root);
  return root;
}

// Writes a binding's agent.key and state.json into `dir` as the dev portal's test agents have
// them: database 1, name "box", mode "self", the portal's signing key, one relay.
inline Result<void> write_test_binding(const std::filesystem::path& dir, const SigningKeyPair& key,
                                       const SigningKey& portal_key, const std::string& relay_url,
                                       const std::string& portal_url) {
  // A supervisor may be looking at the folder: the key arrives whole, as enrolment writes it.
  const std::filesystem::path partial = dir / "agent.tmp";
  std::ofstream out(partial, std::ios::binary);
  out.write(reinterpret_cast<const char*>(key.seed().data()),
            static_cast<std::streamsize>(key.seed().size()));
  out.close();
  if (!out) return fail(Error("write agent.key"));
  std::error_code renamed;
  std::filesystem::rename(partial, agent_key_path(dir), renamed);
  if (renamed) return fail(Error(renamed.message()).context("write agent.key"));
  State state;
  state.agent_id = to_hex(key.public_key());
  state.database_id = 1;
  state.name = "box";
  state.mode = "self";
  state.signing_keys = {portal_key};
  state.relay_urls = {relay_url};
  state.portal_url = portal_url;
  state.database_label = "dev database";
  return write_state(dir, state);
}

// Waits until `condition` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace wendrel::test
