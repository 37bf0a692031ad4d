// The service's end of the link pipe: creates and guards the pipe, admits one client at a time
// (others are turned away at once and retry), bounds each conversation in time with a watchdog
// thread, tells whether the client is an elevated administrator, and hands the checked request
// to the link request handler.
//
// Log target `wendrel_agent::link_pipe::imp`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/link_pipe.hpp"
#include "runtime/run.hpp"
#include "runtime/state_dir.hpp"

namespace wendrel {

inline constexpr std::string_view kLinkPipeLogTarget = "wendrel_agent::link_pipe::imp";

struct LinkPipeSettings {
  std::filesystem::path path = platform::link_pipe_path();
  // Until a valid request has been read, counted from the connection.
  std::chrono::milliseconds request_limit{30'000};
  // The whole conversation, counted from the connection.
  std::chrono::milliseconds conversation_limit{900'000};
  // Between attempts to create the pipe.
  std::chrono::milliseconds creation_retry{30'000};
  // How often the watchdog looks at the deadline.
  std::chrono::milliseconds watchdog_tick{250};
  // After a failed wait for a client, before the next.
  std::chrono::milliseconds accept_pause{1'000};
  // How long a removal waits for the binding runner.
  std::chrono::milliseconds removal_limit{60'000};
  // The state folder and the portal of every conversation; none: the machine's own folder
  // (in service mode) and the built-in default portal.
  std::optional<StateDir> state_dir;
  std::optional<std::string> portal_url;
};

class LinkPipeServer {
 public:
  LinkPipeServer(NoticeSender notices, LinkPipeSettings settings);
  ~LinkPipeServer();
  LinkPipeServer(const LinkPipeServer&) = delete;
  LinkPipeServer& operator=(const LinkPipeServer&) = delete;

  // Creates the pipe (retried until it succeeds) and serves one conversation after another
  // until `stop`.
  void run();
  // Ends `run` soon: a conversation in progress is cut. Any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves the pipe with the default settings for the rest of the process; never returns.
[[noreturn]] void serve_link_pipe(NoticeSender notices);

}  // namespace wendrel
