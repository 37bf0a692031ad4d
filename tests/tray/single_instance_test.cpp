/*
 * Tests the tray's single-instance helpers: choosing a user name and a runtime folder from
 * environment values, taking an exclusive lock file, and writing and consuming an open marker. The
 * checks cover several cases: the name must stay a single file name, a folder that others may
 * write or that a link replaces is not used, and links or wide-open entries planted at the lock
 * and marker paths are replaced while their targets stay untouched.
 */
#include "tray/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::tray {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(SingleInstance, NamesAndFolders) {
  TempDir dir;
  InstanceEnv env;
  // With neither USERNAME nor USER set, the name is empty; USER is used only while USERNAME is
  // unset.
  EXPECT_EQ(user_name(env), "");
  env.user = "bo";
  EXPECT_EQ(user_name(env), "bo");
  env.username = "";
  EXPECT_EQ(user_name(env), "") << "USERNAME set, even empty, comes first";
  env.username = "../a/b";
  // Each '/' becomes '_', so "../a/b" turns into ".._a_b".
  EXPECT_EQ(user_name(env), ".._a_b") << "stays one file name";
  EXPECT_EQ(lock_file_path("/r", "ana"), "/r/wendrel-tray-ana.lock");
  EXPECT_EQ(open_marker_path("/r", ""), "/r/wendrel-tray-.open");

  // The user's private runtime folder is used as it is.
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  env.xdg_runtime_dir = (dir / "run").string();
  EXPECT_EQ(runtime_dir(env), dir / "run");

  // A folder others may write, an empty or relative value: the program's own folder instead.
  ASSERT_EQ(::mkdir((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  env.xdg_cache_home = (dir / "cache").string();
  // The fallback folder is XDG_CACHE_HOME/wendrel-run-<euid>, which is created with mode 0700, as
  // the lstat below checks.
  const auto own = dir / "cache" / ("wendrel-run-" + std::to_string(::geteuid()));
  for (const std::string& value : {(dir / "shared").string(), std::string(), std::string("run")}) {
    env.xdg_runtime_dir = value;
    EXPECT_EQ(runtime_dir(env), own) << value;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // That folder taken by a link or opened up: not used.
  std::filesystem::remove(own);
  std::filesystem::create_directory_symlink(dir / "shared", own);
  // A fallback that is a link or open to others gives nullopt rather than yet another folder.
  EXPECT_EQ(runtime_dir(env), std::nullopt);
  std::filesystem::remove(own);
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  EXPECT_EQ(runtime_dir(env), std::nullopt);
}

TEST(SingleInstance, OneLockHolder) {
  TempDir dir;
  const auto path = dir / "wendrel-tray-u.lock";
  const InstanceLock first = take_instance_lock(path);
  ASSERT_EQ(first.outcome, LockOutcome::First);
  // While the first lock's descriptor stays open, a second take reports Second; closing that
  // descriptor frees the lock.
  EXPECT_EQ(take_instance_lock(path).outcome, LockOutcome::Second);
  ::close(first.fd);
  const InstanceLock again = take_instance_lock(path);
  EXPECT_EQ(again.outcome, LockOutcome::First) << "released with its holder";
  ::close(again.fd);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  // The lock file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SingleInstance, PlantedEntriesAreReplacedNotFollowed) {
  TempDir dir;
  const auto victim = dir / "victim";
  write_text(victim, "precious");
  const auto lock = dir / "wendrel-tray-u.lock";
  const auto marker = dir / "wendrel-tray-u.open";
  std::filesystem::create_symlink(victim, lock);
  std::filesystem::create_symlink(victim, marker);
  const InstanceLock taken = take_instance_lock(lock);
  EXPECT_EQ(taken.outcome, LockOutcome::First);
  ::close(taken.fd);
  // The marker link is replaced instead of written through, so the victim file keeps "precious".
  EXPECT_TRUE(write_open_marker(marker));
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(lock));
  EXPECT_FALSE(std::filesystem::is_symlink(marker));

  // An entry of the wrong kind or open to others is replaced too.
  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  const InstanceLock over_folder = take_instance_lock(lock);
  EXPECT_EQ(over_folder.outcome, LockOutcome::NoLock) << "a folder cannot be unlinked as a file";
  std::filesystem::remove(lock);
  write_text(lock, "");
  // A regular file with mode 0666 at the lock path is replaced, and the lock is still taken.
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  const InstanceLock over_wide = take_instance_lock(lock);
  EXPECT_EQ(over_wide.outcome, LockOutcome::First);
  ::close(over_wide.fd);

  // Consuming removes the marker, so only the first call returns true.
  EXPECT_TRUE(consume_open_marker(marker));
  EXPECT_FALSE(consume_open_marker(marker));
}

}  // namespace
}  // namespace wendrel::tray
