// A relay on loopback for end-to-end tests: `wendrel-relay` on a free port of 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/testing/child_process.hpp"

namespace wendrel::testing {

struct RelayProcess {
  std::unique_ptr<ChildProcess> process;
  std::string url;  // "http://127.0.0.1:{port}"
};

// Starts the relay at `program` and reads the port it was given from its first line.
inline Result<RelayProcess> start_relay(const std::filesystem::path& program) {
  ChildOptions options;
  options.program = program;
  options.args = {"--listen", "127.0.0.1:0"};
  auto started = ChildProcess::start(options);
  if (!started) return started.failure();
  RelayProcess relay{std::move(*started), {}};
  constexpr std::string_view kListening = "listening on ";
  auto line = relay.process->wait_for_line(Stream::Out, std::chrono::seconds(10));
  if (!line || line->rfind(std::string(kListening) + "127.0.0.1:", 0) != 0) {
    return fail(
        Error("the relay did not say where it listens: " + relay.process->output(Stream::Err)));
  }
  relay.url = "http://" + line->substr(kListening.size());
  return relay;
}

}  // namespace wendrel::testing
