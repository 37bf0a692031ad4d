// An HTTP proxy for tests: tinyproxy (scripts/install-deps.sh installs it) run as a child process
// in the foreground on a free loopback port, with a configuration of its own in a test folder.
// Its log (standard output in the foreground) tells which requests it forwarded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "tests/testing/child_process.hpp"

namespace wendrel::testing {

// Whether the tinyproxy program is installed (tests skip themselves when not).
bool tinyproxy_available();

class TinyProxyProcess {
 public:
  // Writes `dir`/tinyproxy.conf (Listen and Allow 127.0.0.1, a free port, CONNECT to any port,
  // log level Info, plus `extra_config` lines), starts tinyproxy in the foreground and waits
  // until it accepts connections (at most `bound`). A port taken in between is retried with
  // another one.
  static Result<std::unique_ptr<TinyProxyProcess>> start(
      const std::filesystem::path& dir, const std::vector<std::string>& extra_config = {},
      std::chrono::milliseconds bound = std::chrono::seconds(10));

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT": the value for HTTP_PROXY and its kin.
  std::string url() const;

  // Its log so far.
  std::string log() const;
  // The request lines it has received so far, in order: "POST http://127.0.0.1:8/a HTTP/1.1",
  // "CONNECT 127.0.0.1:8 HTTP/1.1". Each is logged when the request has been read, before it
  // is forwarded.
  std::vector<std::string> requests() const;
  // How many of them hold `needle`.
  std::size_t count_requests(std::string_view needle) const;
  // Waits until at least `count` request lines hold `needle`; false when `bound` passes first.
  bool wait_for_requests(std::string_view needle, std::size_t count,
                         std::chrono::milliseconds bound);

  ChildProcess& process() { return *process_; }

 private:
  TinyProxyProcess() = default;

  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace wendrel::testing
