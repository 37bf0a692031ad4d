/*
 * Tests change_access, which brings a file or folder to one of the named Access levels by setting
 * its owner, group and mode and dropping its extended ACL entries. Each table case plants an entry
 * owned by a stranger, open to all and carrying such entries, then compares the owner, group and
 * mode it ends with. A second test shows that links, pipes and missing paths are refused and leave
 * the target alone. A third runs a forked child under the stranger's identity to show what still
 * changes without administrator rights.
 */
#include "platform/access.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/identity.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel::platform {
namespace {

using wendrel::testing::has_acl;
using wendrel::testing::kService;
using wendrel::testing::kStranger;
using wendrel::testing::Owner;
using wendrel::testing::owner_of;
using wendrel::testing::plant_acl;
using wendrel::testing::set_owner;

// Builds on the fixture that provides the temporary folder `tmp_` and a service account, so every
// case starts from fresh entries.
class AccessTest : public wendrel::testing::ServiceAccountTest {
 protected:
  // A file or folder owned by a stranger, open to all, with extended entries for the stranger.
  std::filesystem::path planted(bool folder) {
    const auto path = tmp_ / (folder ? "folder" : "file");
    if (folder) {
      // A folder also gets default entries (the `true` argument), so the checks below can see
      // whether those were removed as well.
      std::filesystem::create_directory(path);
      plant_acl(path, kStranger, true);
    } else {
      wendrel::testing::write_text(path, "content");
    }
    plant_acl(path, kStranger, false);
    // Setting the owner last means both the access entries and the default entries are already in
    // place when the open mode is applied.
    set_owner(path, kStranger, kStranger, 0777);  // the list's mask becomes rwx
    return path;
  }
};

// `expected` is the owner, group and mode that the path must have afterwards.
struct AccessCase {
  const char* name;
  Access access;
  bool folder;
  bool service_is_root;
  Owner expected;
};

// Lets gtest print a failing case by its name instead of as raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

class AccessTable : public AccessTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTable, EndsWithExactlyTheNamedGrants) {
  const AccessCase& c = GetParam();
  // With no service account set, the root-service cases expect group 0 and no group access, for
  // example 0600 rather than 0640 for Secret.
  if (c.service_is_root) set_service_account(std::nullopt);
  const auto path = planted(c.folder);
  ASSERT_TRUE(change_access(path, c.access).ok());
  EXPECT_EQ(owner_of(path), c.expected);
  // OwnerAdministrators is exempt: its case keeps the stranger's group and the 0777 mode, so it
  // alone is not checked for ACL removal.
  if (c.access != Access::OwnerAdministrators) {
    EXPECT_FALSE(has_acl(path));
    EXPECT_FALSE(has_acl(path, true));
  }
}

// The last argument names each instance after its case, and gtest accepts only letters, digits and
// underscores in such names, which is why the names contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Changes, AccessTable,
    ::testing::Values(
        AccessCase{"SecretFile", Access::Secret, false, false, {0, kService, 0640}},
        AccessCase{"StateDir", Access::StateDir, true, false, {0, kService, 0775}},
        AccessCase{"InheritedFile", Access::Inherited, false, false, {kStranger, kService, 0664}},
        AccessCase{"InheritedFolder", Access::Inherited, true, false, {kStranger, kService, 0775}},
        AccessCase{"OwnerOnly", Access::OwnerAdministrators, false, false, {0, kStranger, 0777}},
        AccessCase{"SecretRootService", Access::Secret, false, true, {0, 0, 0600}},
        AccessCase{"StateDirRootService", Access::StateDir, true, true, {0, 0, 0755}},
        AccessCase{
            "InheritedFileRootService", Access::Inherited, false, true, {kStranger, 0, 0644}},
        AccessCase{
            "InheritedFolderRootService", Access::Inherited, true, true, {kStranger, 0, 0755}}),
    [](const ::testing::TestParamInfo<AccessCase>& p) { return std::string(p.param.name); });

TEST_F(AccessTest, RefusesLinksAndOtherEntriesWithoutTouchingThem) {
  const auto target = planted(false);
  const auto link = tmp_ / "link";
  std::filesystem::create_symlink(target, link);
  const auto pipe = tmp_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);

  for (const Access access :
       {Access::Secret, Access::StateDir, Access::Inherited, Access::OwnerAdministrators}) {
    // Each refusal has to leave the link's target as it was planted, which the checks after the
    // loop confirm.
    EXPECT_FALSE(change_access(link, access).ok());
    // A pipe nobody writes to must not block the open.
    EXPECT_FALSE(change_access(pipe, access).ok());
  }
  // The link's target keeps its stranger owner, its open mode and its entries, so change_access
  // did not follow the link.
  EXPECT_EQ(owner_of(target), (Owner{kStranger, kStranger, 0777}));
  EXPECT_TRUE(has_acl(target));

  const auto missing = change_access(tmp_ / "missing", Access::Secret);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

// Without administrator rights the process cannot give its files away: it keeps owner and
// group, sets the mode alone, and cannot take ownership for Administrators.
TEST_F(AccessTest, WithoutAdministratorRightsOnlyTheModeChanges) {
  const auto folder = tmp_ / "mine";
  const auto file = tmp_ / "mine.key";
  std::filesystem::create_directory(folder);
  wendrel::testing::write_text(file, "seed");
  set_owner(folder, kStranger, kStranger, 0777);
  set_owner(file, kStranger, kStranger, 0666);
  // The folder holding both entries now belongs to root with mode 0755, so the unprivileged child
  // cannot write to it.
  set_owner(tmp_.path(), 0, 0, 0755);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Only the child runs this branch, and it always leaves through _exit so that the copied test
  // process never returns into gtest.
  if (pid == 0) {
    int code = 0;
    // Exit code 100 means the child could not take the stranger's identity. It cannot collide with
    // the check bits below, which together reach at most 15.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) {
      ::_exit(100);
    }
    // Each failed check sets its own bit, so the parent's exit status shows which ones failed; for
    // example, 6 means both mode changes were refused.
    if (is_elevated()) code |= 1;
    if (!change_access(folder, Access::StateDir).ok()) code |= 2;
    if (!change_access(file, Access::Secret).ok()) code |= 4;
    const auto take = change_access(file, Access::OwnerAdministrators);
    // Taking ownership must fail with PermissionDenied in particular, not with some other error.
    if (take.ok() || take.error().kind() != ErrorKind::PermissionDenied) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Owner and group stay the stranger's. Only the mode changes, to 0755 for the folder and 0600
  // for the file.
  EXPECT_EQ(owner_of(folder), (Owner{kStranger, kStranger, 0755}));
  EXPECT_EQ(owner_of(file), (Owner{kStranger, kStranger, 0600}));
}

}  // namespace
}  // namespace wendrel::platform
