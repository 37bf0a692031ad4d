// A small HTTP server on loopback for the portal client's tests: it records every request and
// answers through handlers the test installs. Handlers that stall wait on `gate`, which opens
// when the server goes away, so no test waits for a stalled handler at its end.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace wendrel::test
