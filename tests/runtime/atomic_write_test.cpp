#include "runtime/atomic_write.hpp"

#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel {
namespace {

using testing::has_acl;
using testing::kService;
using testing::kStranger;
using testing::Owner;
using testing::owner_of;
using testing::plant_acl;
using testing::read_text;
using testing::write_text;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using AtomicWriteTest = testing::ServiceAccountTest;

TEST(TemporaryPath, ReplacesTheExtensionOfTheName) {
  struct Case {
    const char* target;
    const char* tmp;
  };
  const Case cases[] = {
      {"/s/state.json", "/s/state.tmp"},
      {"/s/status.json", "/s/status.tmp"},
      {"/s/agent.key", "/s/agent.tmp"},
      {"/s/archive.tar.gz", "/s/archive.tar.tmp"},
      {"/s/logging-on", "/s/logging-on.tmp"},
      {"/s/.hidden", "/s/.hidden.tmp"},
      {"/s/name.", "/s/name.tmp"},
      {"/s.d/plain", "/s.d/plain.tmp"},
      {"state.json", "state.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_path(c.target), std::filesystem::path(c.tmp)) << c.target;
  }
}

TEST_F(AtomicWriteTest, ReplacesTheTargetAndRemovesAnOldLeftover) {
  const auto target = tmp_ / "state.json";
  write_text(target, "old");
  write_text(tmp_ / "state.tmp", "half of an earlier writ");
  ASSERT_TRUE(write_file_atomic(target, bytes_of("{\"new\": true}"), FileKind::State).ok());
  EXPECT_EQ(read_text(target), "{\"new\": true}");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "state.tmp"));
  EXPECT_EQ(owner_of(target), (Owner{0, 0, 0644}));

  // A link planted at the temporary name is removed, not written through.
  write_text(tmp_ / "victim", "untouched");
  std::filesystem::create_symlink(tmp_ / "victim", tmp_ / "status.tmp");
  ASSERT_TRUE(write_file_atomic(tmp_ / "status.json", bytes_of("{}"), FileKind::Status).ok());
  EXPECT_EQ(read_text(tmp_ / "victim"), "untouched");
  EXPECT_EQ(read_text(tmp_ / "status.json"), "{}");

  // An empty file (the logging-on marker) goes through "<name>.tmp".
  ASSERT_TRUE(write_file_atomic(tmp_ / "logging-on", {}, FileKind::Status).ok());
  EXPECT_EQ(read_text(tmp_ / "logging-on"), "");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "logging-on.tmp"));
}

TEST_F(AtomicWriteTest, FailuresLeaveTheTargetWhole) {
  // The temporary name is taken by a folder: creating the temporary file fails.
  const auto marker = tmp_ / "logging-on";
  write_text(marker, "old");
  std::filesystem::create_directory(tmp_ / "logging-on.tmp");
  const auto blocked = write_file_atomic(marker, bytes_of("new"), FileKind::Status);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().display(), "File exists");
  EXPECT_EQ(read_text(marker), "old");

  // The target is a folder: the rename fails and the complete temporary file stays.
  std::filesystem::create_directories(tmp_ / "state.json" / "inside");
  const auto renamed = write_file_atomic(tmp_ / "state.json", bytes_of("new"), FileKind::State);
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().display(), "Is a directory");
  EXPECT_EQ(read_text(tmp_ / "state.tmp"), "new");

  // The folder is missing.
  const auto missing =
      write_file_atomic(tmp_ / "gone" / "status.json", bytes_of("x"), FileKind::Status);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "gone"));
}

TEST_F(AtomicWriteTest, SecretArrivesWithItsOwnAccessOnly) {
  // The folder hands a stranger access to everything created in it.
  plant_acl(tmp_.path(), kStranger, true);
  const auto key = tmp_ / "agent.key";
  const std::string seed(32, '\x5a');
  ASSERT_TRUE(write_file_atomic(key, bytes_of(seed), FileKind::Secret).ok());
  EXPECT_EQ(read_text(key), seed);
  EXPECT_EQ(owner_of(key), (Owner{0, kService, 0640}));
  EXPECT_FALSE(has_acl(key));

  platform::set_service_account(std::nullopt);
  ASSERT_TRUE(write_file_atomic(key, bytes_of(seed), FileKind::Secret).ok());
  EXPECT_EQ(owner_of(key), (Owner{0, 0, 0600}));
}

// Watches the temporary file of a secret while it is written again and again: at no moment may
// anyone but its owner and the service's group read it, and the group only once it is the
// service's.
TEST_F(AtomicWriteTest, SecretTemporaryFileIsNeverWider) {
  const auto key = tmp_ / "agent.key";
  const auto tmp = tmp_ / "agent.tmp";
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> wider{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const auto st = testing::steady_stat(tmp);
      if (!st) continue;
      seen.fetch_add(1);
      const bool others = (st->st_mode & 0007) != 0;
      const bool group = (st->st_mode & 0070) != 0 && st->st_gid != kService;
      if (others || group || (st->st_mode & 0030) != 0) wider.fetch_add(1);
    }
  });
  const std::string seed(32, '\x11');
  bool written = true;
  for (int i = 0; i < 2000 && written; ++i) {
    written = write_file_atomic(key, bytes_of(seed), FileKind::Secret).ok();
  }
  done.store(true);
  watcher.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(wider.load(), 0) << "of " << seen.load() << " looks";
}

// Drops the right to give files to any group from this process (it stays root otherwise).
bool drop_chown_right() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_CHOWN);
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(AtomicWriteTest, SecretThatCannotBeRestrictedIsNotWritten) {
  const auto key = tmp_ / "agent.key";
  write_text(key, "old key");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (!drop_chown_right()) ::_exit(2);
    const std::string seed(32, '\x22');
    const auto r = write_file_atomic(key, bytes_of(seed), FileKind::Secret);
    if (r.ok()) ::_exit(3);
    const std::string text = r.error().display();
    if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "cannot set the owner and access of " + (tmp_ / "agent.tmp").string() +
                      ": Operation not permitted");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "agent.tmp"));
  EXPECT_EQ(read_text(key), "old key");
}

TEST_F(AtomicWriteTest, EnsureStateDirRestrictsOnlyWhatItCreates) {
  const auto dir = tmp_ / "parent" / "Wendrel";
  ASSERT_TRUE(ensure_state_dir(dir).ok());
  EXPECT_EQ(owner_of(dir), (Owner{0, kService, 0775}));
  EXPECT_EQ(owner_of(tmp_ / "parent"), (Owner{0, 0, 0755}));

  // An existing folder keeps its access, whatever it is.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  ASSERT_TRUE(ensure_state_dir(dir).ok());
  EXPECT_EQ(owner_of(dir), (Owner{0, kService, 0700}));

  write_text(tmp_ / "file", "x");
  const auto in_the_way = ensure_state_dir(tmp_ / "file");
  ASSERT_FALSE(in_the_way.ok());
  EXPECT_EQ(in_the_way.error().display(), "create " + (tmp_ / "file").string() + ": File exists");
  const auto below = ensure_state_dir(tmp_ / "file" / "links");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().display(),
            "create " + (tmp_ / "file" / "links").string() + ": Not a directory");
}

TEST_F(AtomicWriteTest, AccessErrorsNameTheFile) {
  std::filesystem::create_symlink(tmp_ / "nowhere", tmp_ / "link");
  const auto r = restrict_file(tmp_ / "link");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "cannot set the owner and access of " + (tmp_ / "link").string() +
                                     ": Too many levels of symbolic links");
  const auto missing = restrict_state_dir(tmp_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// ---- A writer killed at random moments --------------------------------------------------------

// The content of state.json in generation `n`: a header naming n, then a body whose length and
// bytes depend on n (up to about 200 KiB, so that a write takes a while).
std::string state_content(std::uint64_t n) {
  std::string text = "generation " + std::to_string(n) + "\n";
  const std::size_t body = 1000 + (n * 7919) % 200000;
  text.reserve(text.size() + body);
  for (std::size_t i = 0; i < body; ++i)
    text.push_back(static_cast<char>('a' + (n + i) % 26));
  return text;
}

std::string key_content(std::uint64_t n) {
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>((n >> (8 * (i % 8))) ^ (i * 37));
  }
  return key;
}

std::optional<std::uint64_t> generation_of_state(const std::string& text) {
  constexpr std::string_view prefix = "generation ";
  if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t n = 0;
  const char* begin = text.data() + prefix.size();
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), n);
  if (ec != std::errc() || end == begin) return std::nullopt;
  if (text != state_content(n)) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> generation_of_key(const std::string& key, std::uint64_t from,
                                               std::uint64_t to) {
  for (std::uint64_t n = from; n <= to; ++n) {
    if (key == key_content(n)) return n;
  }
  return std::nullopt;
}

// The child: rewrites both files from generation `first` on, reporting each finished pair with one
// byte on `progress`, until it is killed.
[[noreturn]] void rewrite_forever(const std::filesystem::path& dir, std::uint64_t first,
                                  int progress) {
  for (std::uint64_t n = first;; ++n) {
    const std::string state = state_content(n);
    const std::string key = key_content(n);
    if (!write_file_atomic(dir / "state.json", bytes_of(state), FileKind::State).ok()) ::_exit(2);
    if (!write_file_atomic(dir / "agent.key", bytes_of(key), FileKind::Secret).ok()) ::_exit(3);
    const char done = 1;
    if (::write(progress, &done, 1) != 1) ::_exit(4);
  }
}

TEST_F(AtomicWriteTest, KilledWriterLeavesOldOrNewContent) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uint64_t next = 1;       // the first generation the next child writes
  std::uint64_t key_floor = 1;  // the generation of agent.key after the previous round
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      rewrite_forever(tmp_.path(), next, fds[1]);
    }
    ::close(fds[1]);
    // Let it finish a few pairs (at least one in the first round, so that both files exist),
    // then kill it somewhere inside a later write.
    const int pairs = std::uniform_int_distribution<int>(round == 0 ? 1 : 0, 3)(rng);
    for (int i = 0; i < pairs; ++i) {
      char byte = 0;
      ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the writer ended by itself";
    }
    volatile std::uint64_t spin = 0;
    const auto spins = std::uniform_int_distribution<std::uint64_t>(0, 3'000'000)(rng);
    for (std::uint64_t i = 0; i < spins; ++i)
      spin = spin + 1;
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with exit code " << WEXITSTATUS(status);

    // Both files are complete, of a generation at least as new as the last finished pair.
    const std::uint64_t finished = next + static_cast<std::uint64_t>(pairs) - 1;
    ASSERT_TRUE(std::filesystem::exists(tmp_ / "state.json"));
    ASSERT_TRUE(std::filesystem::exists(tmp_ / "agent.key"));
    const auto state = generation_of_state(read_text(tmp_ / "state.json"));
    ASSERT_TRUE(state.has_value()) << "state.json is partial or mixed";
    EXPECT_GE(*state, finished);
    // The key of a generation is written after its state, and never goes back.
    const auto key = generation_of_key(read_text(tmp_ / "agent.key"), key_floor, *state);
    ASSERT_TRUE(key.has_value()) << "agent.key is partial or of another generation";
    if (pairs > 0) {
      EXPECT_GE(*key, finished);
    }
    EXPECT_EQ(owner_of(tmp_ / "agent.key"), (Owner{0, kService, 0640}));
    next = *state + 1;
    key_floor = *key;
  }
}

}  // namespace
}  // namespace wendrel
