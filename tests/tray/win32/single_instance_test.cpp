// One window program per user on Windows: the lock file and the open marker in the runtime
// folder, and where that folder and the user name come from.
#include "tray/single_instance.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

namespace wendrel::tray {
namespace {

std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("wendrel-instance-" + std::to_string(GetCurrentProcessId()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SingleInstance, TheRuntimeFolderAndUserNameFollowTheEnvironment) {
  InstanceEnv env;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_EQ(runtime_dir(env), std::filesystem::path(temp));
  env.xdg_runtime_dir = "";
  EXPECT_EQ(runtime_dir(env), std::filesystem::path());  // names relative to the current folder
  env.xdg_runtime_dir = "D:\\run";
  EXPECT_EQ(runtime_dir(env), std::filesystem::path("D:\\run"));

  EXPECT_EQ(user_name(env), "");
  env.user = "unix";
  EXPECT_EQ(user_name(env), "unix");
  env.username = "";
  EXPECT_EQ(user_name(env), "");  // set, even empty, wins
  env.username = "ana b";
  EXPECT_EQ(user_name(env), "ana b");
  EXPECT_EQ(lock_file_path("D:\\run", "ana b"),
            std::filesystem::path("D:\\run\\wendrel-tray-ana b.lock"));
  EXPECT_EQ(open_marker_path("D:\\run", ""), std::filesystem::path("D:\\run\\wendrel-tray-.open"));
}

TEST(SingleInstance, TheSecondTakerOfTheLockIsTheSecondInstance) {
  const auto dir = fresh_dir("lock");
  const auto lock = lock_file_path(dir, "ana");
  EXPECT_EQ(take_instance_lock(lock).outcome, LockOutcome::First);
  EXPECT_TRUE(std::filesystem::exists(lock));
  // A lock of another handle, as another process would hold: refused at once.
  EXPECT_EQ(take_instance_lock(lock).outcome, LockOutcome::Second);
  // Another user's lock in the same folder is free.
  EXPECT_EQ(take_instance_lock(lock_file_path(dir, "bo")).outcome, LockOutcome::First);
  // A folder that cannot hold the file also counts as a running first instance.
  EXPECT_EQ(take_instance_lock(dir / "missing" / "x.lock").outcome, LockOutcome::Second);
}

TEST(SingleInstance, TheMarkerIsWrittenEmptyAndConsumedOnce) {
  const auto dir = fresh_dir("marker");
  const auto marker = open_marker_path(dir, "ana");
  EXPECT_FALSE(consume_open_marker(marker));
  ASSERT_TRUE(write_open_marker(marker));
  {
    HANDLE file =
        CreateFileW(marker.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, "xyz", 3, &written, nullptr);
    CloseHandle(file);
  }
  ASSERT_TRUE(write_open_marker(marker));  // truncates
  EXPECT_EQ(std::filesystem::file_size(marker), 0u);
  EXPECT_TRUE(consume_open_marker(marker));
  EXPECT_FALSE(consume_open_marker(marker));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace wendrel::tray
