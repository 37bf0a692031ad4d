// Security descriptors of the state folder and its secret files, read back as SDDL, and the
// command line the `icacls` child gets.
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/identity.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win32.hpp"
#include "temp_folder.hpp"

namespace wendrel::platform {
namespace {

using testing::TempFolder;

// Whether the file system keeps the descriptors given to new files. Wine keeps none: it maps a
// descriptor to Unix permission bits and reads back one made up from them.
bool keeps_descriptors(const std::filesystem::path& scratch) {
  const std::filesystem::path probe = scratch / "descriptor-probe";
  if (!win32::create_directory_with_sddl(probe, "O:BAD:P(A;;FA;;;SY)")) return false;
  auto sddl = win32::descriptor_sddl(probe);
  ::RemoveDirectoryW(probe.c_str());
  return sddl.ok() && *sddl == "O:BAD:P(A;;FA;;;SY)";
}

#define SKIP_WITHOUT_DESCRIPTORS(folder)                                              \
  if (!keeps_descriptors(folder))                                                     \
  GTEST_SKIP() << "the file system keeps no security descriptors (wine maps them to " \
                  "Unix permission bits)"

// The access list part of an SDDL text ("D:..."), without the owner and group before it.
std::string access_list(const std::string& sddl) {
  const std::size_t at = sddl.find("D:");
  return at == std::string::npos ? std::string() : sddl.substr(at);
}

// The descriptor texts as the system reads and writes them: each parses and reads back the same.
TEST(WindowsSecurity, DescriptorTextsParse) {
  for (const std::string_view sddl :
       {win32::kStateDirSddl, std::string_view("D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x130089;;;LS)")}) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        win32::wide(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << sddl;
    wchar_t* text = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       what, &text, nullptr));
    EXPECT_EQ(win32::narrow(text), sddl);
    ::LocalFree(text);
    ::LocalFree(descriptor);
  }
}

TEST(WindowsSecurity, StateFolderIsBornWithItsDescriptor) {
  TempFolder tmp;
  SKIP_WITHOUT_DESCRIPTORS(tmp.path());
  const std::filesystem::path dir = tmp / "Wendrel";
  ASSERT_TRUE(create_directory(dir, Access::StateDir));
  auto sddl = win32::descriptor_sddl(dir);
  ASSERT_TRUE(sddl) << sddl.error().display();
  EXPECT_EQ(*sddl, win32::kStateDirSddl);

  auto owner = owner_sid(dir);
  ASSERT_TRUE(owner) << owner.error().display();
  EXPECT_EQ(*owner, kAdministratorsSid);
}

TEST(WindowsSecurity, StateFolderIsNeverCreatedTwice) {
  TempFolder tmp;
  const std::filesystem::path dir = tmp / "Wendrel";
  ASSERT_TRUE(create_directory(dir, Access::StateDir));
  auto again = create_directory(dir, Access::StateDir);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("(os error 183)"), std::string::npos)
      << again.error().display();
}

TEST(WindowsSecurity, SecretFileStartsWithOnlyItsOwnGrants) {
  TempFolder tmp;
  SKIP_WITHOUT_DESCRIPTORS(tmp.path());
  const std::filesystem::path dir = tmp / "Wendrel";
  ASSERT_TRUE(create_directory(dir, Access::StateDir));
  auto file = NewFile::create(dir / "agent.tmp", Access::Secret);
  ASSERT_TRUE(file) << file.error().display();
  auto sddl = win32::descriptor_sddl(dir / "agent.tmp");
  ASSERT_TRUE(sddl) << sddl.error().display();
  // Protected: nothing of the folder's list (Users may read there) reaches the secret.
  EXPECT_EQ(access_list(*sddl), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x130089;;;LS)");
}

TEST(WindowsSecurity, OrdinaryFileInheritsTheFolderList) {
  TempFolder tmp;
  SKIP_WITHOUT_DESCRIPTORS(tmp.path());
  const std::filesystem::path dir = tmp / "Wendrel";
  ASSERT_TRUE(create_directory(dir, Access::StateDir));
  auto file = NewFile::create(dir / "state.tmp", Access::Inherited);
  ASSERT_TRUE(file) << file.error().display();
  auto sddl = win32::descriptor_sddl(dir / "state.tmp");
  ASSERT_TRUE(sddl) << sddl.error().display();
  const std::string list = access_list(*sddl);
  for (const char* entry :
       {"(A;ID;FA;;;SY)", "(A;ID;FA;;;BA)", "(A;ID;0x1301bf;;;LS)", "(A;ID;0x1200a9;;;BU)"}) {
    EXPECT_NE(list.find(entry), std::string::npos) << list << " lacks " << entry;
  }
}

TEST(WindowsSecurity, OwnerOfAMissingFileIsNotFound) {
  TempFolder tmp;
  auto owner = owner_sid(tmp / "none");
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().kind(), ErrorKind::NotFound) << owner.error().display();
  auto changed = change_access(tmp / "none", Access::Secret);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), ErrorKind::NotFound) << changed.error().display();
}

TEST(WindowsSecurity, CommandLineKeepsEveryArgumentWhole) {
  struct Case {
    std::vector<std::wstring> arguments;
    std::wstring line;
  };
  const Case cases[] = {
      {{L"icacls", L"C:\\ProgramData\\Wendrel", L"/grant:r", L"*S-1-5-19:(OI)(CI)M"},
       L"icacls C:\\ProgramData\\Wendrel /grant:r *S-1-5-19:(OI)(CI)M"},
      {{L"icacls", L"C:\\Program Data\\W"}, L"icacls \"C:\\Program Data\\W\""},
      {{L"a", L""}, L"a \"\""},
      {{L"a", L"say \"hi\""}, L"a \"say \\\"hi\\\"\""},
      // Backslashes double only where a quote follows them, the closing one included.
      {{L"a", L"C:\\x y\\"}, L"a \"C:\\x y\\\\\""},
      {{L"a", L"a\\\\\"b"}, L"a \"a\\\\\\\\\\\"b\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(win32::command_line(c.arguments), c.line);
  }
}

}  // namespace
}  // namespace wendrel::platform
