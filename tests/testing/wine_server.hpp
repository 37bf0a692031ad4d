// The wine server of a test's own prefix: one server serves every Windows program the test starts
// in that prefix, and stopping it ends whatever the test left running there.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "tests/testing/child_process.hpp"

namespace wendrel::testing {

// Debian's wine64 puts its server beside its loader, off the PATH.
inline std::filesystem::path wine_server_program() {
  for (const char* candidate : {"/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return "wineserver";
}

// Starts the server of `prefix`, kept running until `stop_wine_server`.
inline Result<std::unique_ptr<ChildProcess>> start_wine_server(
    const std::filesystem::path& prefix) {
  ChildOptions server;
  server.program = wine_server_program();
  server.args = {"--foreground", "--persistent"};
  server.set_env = {{"WINEPREFIX", prefix.string()}};
  return ChildProcess::start(server);
}

// Ends the server of `prefix` and with it every program still running there.
inline void stop_wine_server(const std::filesystem::path& prefix) {
  ChildOptions kill;
  kill.program = wine_server_program();
  kill.args = {"--kill"};
  kill.set_env = {{"WINEPREFIX", prefix.string()}};
  auto killer = ChildProcess::start(kill);
  if (killer) (*killer)->wait_exit(std::chrono::seconds(30));
}

}  // namespace wendrel::testing
