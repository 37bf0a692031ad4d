/*
 * Checks how identity maps Unix uids to owner SID strings and how the configured service account
 * changes that mapping. set_service_account sets a process-wide account that sid_of_uid,
 * service_account and owner_sid all read. The fixture's TearDown sets it back to nullopt so no
 * account carries over into the next test.
 */
#include "platform/identity.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "tests/platform/temp_dir.hpp"

namespace wendrel::platform {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void TearDown() override { set_service_account(std::nullopt); }
};

TEST_F(IdentityTest, OwnerSidComesFromTheUid) {
  struct Case {
    std::optional<Account> service;
    std::uint32_t uid;
    std::string_view sid;
  };
  const Case cases[] = {
      {std::nullopt, 0, "S-1-5-32-544"},
      {std::nullopt, 4242, "S-1-5-21-0-0-0-4242"},
      {Account{4242, 4243}, 0, "S-1-5-32-544"},
      {Account{4242, 4243}, 4242, "S-1-5-19"},
      {Account{4242, 4243}, 4243, "S-1-5-21-0-0-0-4243"},
      {Account{4242, 4243}, 1000, "S-1-5-21-0-0-0-1000"},
      // uid 0 configured means the service runs as root: no account maps to LOCAL SERVICE.
      {Account{0, 4243}, 4243, "S-1-5-21-0-0-0-4243"},
  };
  for (const Case& c : cases) {
    // The account is set before each lookup because sid_of_uid reads it. With no account, uid 4242
    // falls to the generic form ending in the uid. Once 4242 is the service uid it maps to its own
    // fixed SID, while the service's gid 4243, used as a uid, stays generic.
    set_service_account(c.service);
    EXPECT_EQ(sid_of_uid(c.uid), c.sid) << c.uid;
  }
}

TEST_F(IdentityTest, ServiceAccountDefaultsToRoot) {
  EXPECT_EQ(service_account(), (Account{0, 0}));
  set_service_account(Account{4242, 4343});
  EXPECT_EQ(service_account(), (Account{4242, 4343}));
  set_service_account(Account{0, 4343});
  // A uid of 0 is not kept as a service account: the whole account, gid included, reads back as
  // {0, 0} rather than {0, 4343}.
  EXPECT_EQ(service_account(), (Account{0, 0}));
}

TEST_F(IdentityTest, OwnerSidOfTheEntryItself) {
  if (!is_elevated()) GTEST_SKIP() << "needs root";
  set_service_account(Account{4242, 4242});
  wendrel::testing::TempDir tmp;
  const auto file = tmp / "file";
  const auto link = tmp / "link";
  wendrel::testing::write_text(file, "x");
  std::filesystem::create_symlink(file, link);
  wendrel::testing::set_owner(file, 4242, 4242, 0644);
  // lchown changes the link itself and not its target. The file and the link then have different
  // owners, so owner_sid must report each entry's own owner and not follow the link.
  ASSERT_EQ(::lchown(link.c_str(), 4343, 4343), 0);

  EXPECT_EQ(owner_sid(file).value(), "S-1-5-19");
  EXPECT_EQ(owner_sid(link).value(), "S-1-5-21-0-0-0-4343");
  EXPECT_EQ(owner_sid(tmp.path()).value(), "S-1-5-32-544");
  const auto missing = owner_sid(tmp / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace wendrel::platform
