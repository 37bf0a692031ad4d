// Test helpers for the file-system tests on Linux: a fresh folder per test (tests/testing), a
// fixture that runs as root with a service account of its own, planting owners and extended access
// entries, and reading them back.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity.hpp"
#include "tests/testing/temp_dir.hpp"

namespace wendrel::testing {

// The service account's user and group in these tests, and a user that is neither it nor root.
inline constexpr std::uint32_t kService = 4242;
inline constexpr std::uint32_t kStranger = 4343;

// A fixture for tests that give files to owners: skipped unless the process runs as root, with
// the service account set to kService for the test and a fresh folder in `tmp_`.
class ServiceAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "needs root";
    platform::set_service_account(platform::Account{kService, kService});
  }
  void TearDown() override { platform::set_service_account(std::nullopt); }

  TempDir tmp_;
};

// A shell script at `path` with `body` after its "#!/bin/sh" line, executable by its owner.
inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

struct Owner {
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t mode;  // permission bits
  friend bool operator==(const Owner&, const Owner&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Owner& o) {
  return os << o.uid << ":" << o.gid << " 0" << std::oct << o.mode << std::dec;
}

// Owner, group and mode of the entry itself (links not followed).
inline Owner owner_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
    return {};
  }
  return Owner{st.st_uid, st.st_gid, st.st_mode & 07777u};
}

inline void set_owner(const std::filesystem::path& path, std::uint32_t uid, std::uint32_t gid,
                      std::uint32_t mode) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

// The entry's status when two looks in a row agree on it, for watching a file that another thread
// changes: one look may mix fields from before and after a change (the system reads the owner
// before the mode), two equal looks show a state the file really was in.
inline std::optional<struct stat> steady_stat(const std::filesystem::path& path) {
  struct stat first {};
  struct stat second {};
  if (::lstat(path.c_str(), &first) != 0 || ::lstat(path.c_str(), &second) != 0) {
    return std::nullopt;
  }
  if (first.st_ino != second.st_ino || first.st_mode != second.st_mode ||
      first.st_uid != second.st_uid || first.st_gid != second.st_gid) {
    return std::nullopt;
  }
  return first;
}

// Plants a POSIX access list (access or default) granting user `uid` read and write, with the
// mask letting it through.
inline void plant_acl(const std::filesystem::path& path, std::uint32_t uid, bool default_list) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {
      {0x01, 7, 0xffffffffu},  // owner
      {0x02, 6, uid},          // named user
      {0x04, 5, 0xffffffffu},  // owning group
      {0x10, 7, 0xffffffffu},  // mask
      {0x20, 5, 0xffffffffu},  // others
  };
  std::vector<unsigned char> bytes(sizeof version + sizeof entries);
  std::memcpy(bytes.data(), &version, sizeof version);
  std::memcpy(bytes.data() + sizeof version, entries, sizeof entries);
  const char* name = default_list ? "system.posix_acl_default" : "system.posix_acl_access";
  ASSERT_EQ(::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

// Whether the entry carries an extended access list (or a default list).
inline bool has_acl(const std::filesystem::path& path, bool default_list = false) {
  const char* name = default_list ? "system.posix_acl_default" : "system.posix_acl_access";
  return ::getxattr(path.c_str(), name, nullptr, 0) >= 0;
}

}  // namespace wendrel::testing
