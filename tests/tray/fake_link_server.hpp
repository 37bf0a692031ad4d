// The service's side of the link pipe for tests of the window program: a Unix socket served by
// this process, so that the server's process id is the test's own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace wendrel::tray::testing {

// One line from the client, up to and including "\n" (or what came before the end).
inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

inline std::string read_rest(int fd) {
  std::string rest;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
    rest.append(chunk, static_cast<size_t>(got));
  return rest;
}

inline void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The service's side of the link pipe, played by this process: a Unix socket at `path` whose
// connections are served one after the other by `serve`.
class FakeLinkServer {
 public:
  FakeLinkServer(const std::filesystem::path& path, std::function<void(int)> serve,
                 bool listening = true)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    if (listening) listen();
  }
  ~FakeLinkServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void listen() {
    ASSERT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { run(); });
  }
  // Waits (bounded generously) until `count` connections have been served.
  bool wait_served(int count) {
    for (int i = 0; i < 1500 && served_ < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return served_ >= count;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve_(connection);
      ::close(connection);
      ++served_;
    }
  }
  int fd_ = -1;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace wendrel::tray::testing
