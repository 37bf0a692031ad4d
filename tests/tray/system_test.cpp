// The workers' real system parts that can be checked without a desktop or a running manager.
#include <gtest/gtest.h>

#include "platform/link_pipe.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/testing/scoped_env.hpp"
#include "tray/pipe_client.hpp"
#include "tray/service_control.hpp"

namespace wendrel::tray {
namespace {

using wendrel::testing::ScopedEnv;

// The socket path points into an empty temp directory, so nothing answers. Starting the service,
// asking for its pid and opening the link pipe all fail with the same message.
TEST(WorkerSystem, ServiceManagerThatCannotBeReached) {
  wendrel::testing::TempDir dir;
  const ScopedEnv socket("WENDREL_SCM_SOCKET", (dir / "nobody.sock").string());
  const WorkerSystem system;
  const auto failure = ServiceFailure::Message("IO error in winapi call");
  auto started = start_service_and_wait(system);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), failure);
  auto pid = service_pid(system);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), failure);
  auto pipe = open_link_pipe(system);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), failure);
}

// The system root is put in front of the fixed pipe path. An empty value gives the unprefixed
// default.
TEST(WorkerSystem, LinkPipeLivesBelowTheSystemRoot) {
  {
    const ScopedEnv root("WENDREL_SYSTEM_ROOT", "/tmp/root");
    EXPECT_EQ(platform::link_pipe_path(), "/tmp/root/var/lib/Wendrel-pipe/Wendrel-service");
    EXPECT_EQ(WorkerSystem{}.link_pipe, "/tmp/root/var/lib/Wendrel-pipe/Wendrel-service");
  }
  const ScopedEnv none("WENDREL_SYSTEM_ROOT", "");
  EXPECT_EQ(platform::link_pipe_path(), "/var/lib/Wendrel-pipe/Wendrel-service");
}

// Checks that the path is absolute and that it names the running test binary, tray_service_test.
TEST(WorkerSystem, OwnProgramPathIsThisProgram) {
  const auto path = own_program_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "tray_service_test");
  EXPECT_TRUE(path->is_absolute());
}

}  // namespace
}  // namespace wendrel::tray
