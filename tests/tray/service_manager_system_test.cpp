// Service control and the service's process id through the real service manager: the daemon
// runs as a child process with a small test service registered as "Wendrel".
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/service_manager.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/child_process.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tests/testing/service_account.hpp"
#include "tray/service_control.hpp"

namespace wendrel::tray {
namespace {

using namespace std::chrono_literals;

// Polls `condition` every 20 ms and gives up 30 seconds after starting, returning false only then,
// so a daemon that never comes up fails the assertion instead of hanging the test.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class RealServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service manager runs services as root";
    socket_ = (dir_ / "scm.sock").string();
    // The variable stays set for as long as socket_env_ lives, so each ServiceManagerHandle::open
    // in this test goes to the socket that the child daemon is given below.
    socket_env_.emplace(std::string(platform::kServiceManagerSocketVariable), socket_);
    wendrel::testing::ChildOptions options;
    options.program = WENDREL_SCMD_PATH;
    options.args = {"--root", (dir_ / "store").string(), "--socket",
                    socket_,  "--service-user",          service_user_.name()};
    auto started = wendrel::testing::ChildProcess::start(options);
    ASSERT_TRUE(started) << started.error().display();
    daemon_ = std::move(*started);
    // The daemon counts as ready once an open either succeeds or fails with any error other than
    // kErrorServerUnavailable; before that, nothing serves the socket yet.
    ASSERT_TRUE(eventually([] {
      auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect);
      return manager || manager.error().code != platform::kErrorServerUnavailable;
    }));
  }
  void register_wendrel() {
    auto manager = platform::ServiceManagerHandle::open(platform::kScManagerConnect |
                                                        platform::kScManagerCreateService);
    ASSERT_TRUE(manager);
    platform::ServiceConfig config;
    // The path is quoted and followed by a marker file for the test service, whose contents are
    // later searched for the pid that the service manager reports.
    config.binary_path =
        "\"" + std::string(WENDREL_TEST_SERVICE_PATH) + "\" --marker " + (dir_ / "marker").string();
    config.account = "LocalSystem";
    auto created = manager->create_service("Wendrel", config, platform::kServiceAllAccess);
    ASSERT_TRUE(created) << created.error().display();
  }

  // Members are destroyed in reverse order, so daemon_ goes before socket_env_ and service_user_,
  // and dir_, which holds the store and the socket, goes last.
  wendrel::testing::TempDir dir_;
  wendrel::testing::TestServiceAccount service_user_;
  std::string socket_;
  std::optional<wendrel::testing::ScopedEnv> socket_env_;
  std::unique_ptr<wendrel::testing::ChildProcess> daemon_;
};

TEST_F(RealServiceManager, StartsStopsAndNamesTheServicesProcess) {
  const WorkerSystem system;
  // Before registration, both starting the service and asking for its pid report not_installed
  // rather than a message.
  auto missing = start_service_and_wait(system);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_installed);
  EXPECT_TRUE(service_pid(system).error().not_installed);

  register_wendrel();
  // A service that is registered but was never started yields a message naming its state instead
  // of a pid.
  EXPECT_EQ(service_pid(system).error(), ServiceFailure::Message("the service is Stopped"));
  ASSERT_TRUE(start_service_and_wait(system));
  ASSERT_TRUE(start_service_and_wait(system));  // already running
  auto pid = service_pid(system);
  ASSERT_TRUE(pid) << pid.error().message;
  const std::string started = wendrel::testing::read_text(dir_ / "marker");
  // The pid from the service manager must match the one the service itself wrote, as a whole line,
  // into its marker file.
  EXPECT_NE(started.find("pid=" + std::to_string(*pid) + "\n"), std::string::npos) << started;

  auto stopped = stop_service_and_wait(system);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(service_pid(system).error(), ServiceFailure::Message("the service is Stopped"));
  ASSERT_TRUE(stop_service_and_wait(system));  // not running: nothing to wait for
}

}  // namespace
}  // namespace wendrel::tray
