// The service as a machine runs it, for tests with real processes only: our service manager
// (wendrel-scmd) under a test account of its own, the program placed at its installed path
// inside a system root of the test's, the dev portal as the built-in portal, and the service
// installed and started with the program's own commands.
//
// Runs as root (the service manager does); header only, for tests that link the control module,
// the process helpers and GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/window_connection.hpp"
#include "platform/identity.hpp"
#include "platform/link_pipe.hpp"
#include "support/json.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/dev_portal_process.hpp"
#include "tests/testing/program_copy.hpp"
#include "tests/testing/service_account.hpp"
#include "tests/testing/unix_listener.hpp"

namespace wendrel::testing {

class InstalledService {
 public:
  // `program`: the built program to place and install (the end-to-end tests' build of it).
  explicit InstalledService(std::filesystem::path program) : built_(std::move(program)) {}

  // Starts the portal and the service manager, installs the service with its log on and starts
  // it, and waits until it serves the link pipe. Fails the test (fatally) on the way.
  void start() {
    namespace fs = std::filesystem;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    fs::create_directories(root() / "var" / "lib");
    place_program(built_, program());

    DevPortalOptions portal_options;
    portal_options.data = tmp_ / "portal";
    portal_options.quiet = true;
    auto portal = DevPortalProcess::start(portal_options);
    ASSERT_TRUE(portal) << portal.error().display();
    portal_ = std::move(*portal);
    std::ofstream(root() / "test-default-portal") << portal_->url() << "\n";

    ChildOptions scmd;
    scmd.program = WENDREL_SCMD_PATH;
    scmd.args = {"--root",         (tmp_ / "store").string(),
                 "--socket",       socket().string(),
                 "--service-user", service_user_.name(),
                 "--service-log",  (tmp_ / "services.log").string()};
    // The services it starts get the system root from its environment.
    scmd.set_env = {{"WENDREL_SYSTEM_ROOT", root().string()}};
    auto started = ChildProcess::start(scmd);
    ASSERT_TRUE(started) << started.error().display();
    manager_ = std::move(*started);
    ASSERT_TRUE(test::eventually([&] { return test::unix_socket_listening(socket()); },
                                 std::chrono::seconds(20)));

    const Run installed = wendrel({"install"});
    ASSERT_TRUE(installed.status && installed.status->exited_with(0)) << installed.err;
    // The test's own pipe clients trust the service as `wendrel unlink` does: by the account the
    // manager runs it as.
    const auto account = service_user_.entry();
    ASSERT_TRUE(account);
    platform::set_service_account(platform::Account{account->pw_uid, account->pw_gid});
    // The service's log goes to its file from the start.
    std::ofstream(state() / "logging-on").flush();
    const Run started_service = wendrel({"start"});
    ASSERT_TRUE(started_service.status && started_service.status->exited_with(0))
        << started_service.err;
    ASSERT_TRUE(serving(std::chrono::seconds(60)));
  }

  // Stops the service and the manager; with `show` what they wrote goes to standard error.
  void stop(bool show) {
    if (!manager_) return;
    (void)wendrel({"stop"});
    manager_->signal(SIGTERM);
    EXPECT_TRUE(manager_->wait_exit(std::chrono::seconds(30)));
    if (show) {
      std::cerr << "--- service manager ---\n"
                << manager_->output(Stream::Err) << "--- services ---\n"
                << read_text(tmp_ / "services.log") << "--- service log ---\n"
                << read_text(state() / "wendrel-agent.log");
    }
    manager_.reset();
    platform::set_service_account(std::nullopt);
  }

  struct Run {
    std::optional<ExitStatus> status;
    std::string out;
    std::string err;
  };

  // The environment of the program's runs: the test's system root, service manager and portal.
  std::map<std::string, std::string> program_env() const {
    return {{"WENDREL_SYSTEM_ROOT", root().string()},
            {"WENDREL_SCM_SOCKET", socket().string()},
            {"WENDREL_TEST_DEFAULT_PORTAL", portal_->url()}};
  }

  ChildOptions options(std::vector<std::string> args) const {
    ChildOptions o;
    o.program = program();
    o.args = std::move(args);
    o.set_env = program_env();
    o.unset_env = {"WENDREL_STATE_DIR", "WENDREL_PORTAL", "HTTP_PROXY", "HTTPS_PROXY",
                   "http_proxy",        "https_proxy",    "ALL_PROXY",  "all_proxy"};
    return o;
  }

  // Runs the installed program to its end (as `uid`, when given).
  Run wendrel(std::vector<std::string> args, std::optional<std::uint32_t> uid = std::nullopt) {
    ChildOptions o = options(std::move(args));
    if (uid) {
      o.uid = *uid;
      o.gid = *uid;
    }
    auto started = ChildProcess::start(o);
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return {};
    Run run;
    run.status = (*started)->wait_exit(std::chrono::seconds(60));
    run.out = (*started)->output(Stream::Out);
    run.err = (*started)->output(Stream::Err);
    return run;
  }

  // One conversation on the pipe as root; gives the final line.
  Json converse(const Json& request) {
    Json last;
    // A client that comes while another conversation ends may be turned away: it retries.
    test::eventually(
        [&] {
          auto connection = platform::connect_link_pipe(pipe());
          if (!connection || !connection->write_all(request.dump() + "\n")) return false;
          WindowConnection window = WindowConnection::over(*connection);
          auto line = read_window_line(window);
          if (!line || !*line) return false;
          auto json = parse_json((*line)->expose());
          if (!json) return false;
          last = *json;
          return true;
        },
        std::chrono::seconds(60));
    return last;
  }

  // Whether the service serves the link pipe (waited for at most `bound`).
  bool serving(std::chrono::milliseconds bound) {
    return test::eventually([&] { return platform::connect_link_pipe(pipe()).ok(); }, bound);
  }

  // Whether the portal hears the link's heartbeats: more than `after` of them (waited for
  // generously).
  bool heartbeats_arrive(const std::string& agent, std::size_t after = 0) {
    return test::eventually(
        [&] {
          auto beats = portal_->heartbeats(agent);
          return beats && beats->size() > after;
        },
        std::chrono::seconds(90));
  }

  const TempDir& tmp() const { return tmp_; }
  std::filesystem::path root() const { return tmp_ / "root"; }
  std::filesystem::path program() const { return root() / "opt" / "Wendrel" / "wendrel"; }
  std::filesystem::path socket() const { return tmp_ / "scm.sock"; }
  std::filesystem::path pipe() const {
    return root() / "var" / "lib" / "Wendrel-pipe" / "Wendrel-service";
  }
  std::filesystem::path state() const { return root() / "var" / "lib" / "Wendrel"; }
  const TestServiceAccount& service_user() const { return service_user_; }
  DevPortalProcess& portal() { return *portal_; }

 private:
  std::filesystem::path built_;
  TempDir tmp_;
  TestServiceAccount service_user_;
  std::unique_ptr<DevPortalProcess> portal_;
  std::unique_ptr<ChildProcess> manager_;
};

}  // namespace wendrel::testing
