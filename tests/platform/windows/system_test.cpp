// Texts at the system's boundary, known folders, the program's path, the computer's name and the
// network interfaces.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/computer_name.hpp"
#include "platform/interfaces.hpp"
#include "platform/known_folders.hpp"
#include "platform/os_error.hpp"
#include "platform/path_text.hpp"

namespace wendrel::platform {
namespace {

// Each case gives one wide path, the UTF-8 text expected for messages and the final name expected
// from it. A trailing backslash still yields the last folder's name, while the bare drive root
// yields an empty name.
TEST(WindowsText, PathsBecomeUtf8) {
  struct Case {
    std::wstring path;
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {L"C:\\ProgramData\\Wendrel", "C:\\ProgramData\\Wendrel", "Wendrel"},
      {L"C:\\d\\\u00e9t\u00e9\\", "C:\\d\\\u00e9t\u00e9\\", "\u00e9t\u00e9"},
      {L"C:\\d\\\U0001F600.json", "C:\\d\\\U0001F600.json", "\U0001F600.json"},
      // An unpaired surrogate: U+FFFD in messages, no name at all.
      {std::wstring(L"C:\\d\\a") + wchar_t(0xd800), "C:\\d\\a\xef\xbf\xbd", ""},
      {L"C:\\", "C:\\", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.path), c.text);
    EXPECT_EQ(file_name_text(c.path), c.name);
  }
}

// The system's message (its words differ between systems and languages), then the number.
TEST(WindowsText, ErrorNumbersReadAsTheSystemsMessages) {
  // The message words differ between systems, so for each code only the shape of the text is
  // checked.
  for (const int code : {2, 5, 183}) {
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    // Requiring more than the suffix means some message comes before it, and it keeps the substr
    // and the index below in range.
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The character just before the suffix may not be a line break or a space, so the system
    // message must be trimmed before " (os error N)" is appended.
    const char last = text[text.size() - suffix.size() - 1];
    EXPECT_TRUE(last != '\n' && last != '\r' && last != ' ') << text;
  }
  // A code the system has no message for falls back to "Unknown error N", with 0x7fffffff printed
  // as 2147483647 in both places.
  EXPECT_EQ(os_error_text(0x7fffffff), "Unknown error 2147483647 (os error 2147483647)");
}

TEST(WindowsKnownFolders, ProgramDataIsTheSystemsUnlessRedirected) {
  const auto system = known_folder_path(KnownFolder::ProgramData);
  ASSERT_TRUE(system.has_value());
  EXPECT_TRUE(system->is_absolute()) << system->string();
  EXPECT_TRUE(known_folder_path(KnownFolder::ProgramFiles).has_value());
  EXPECT_TRUE(known_folder_path(KnownFolder::LocalAppData).has_value());
  // The fallback is a fixed path, whatever the system reports for ProgramData.
  EXPECT_EQ(program_data_fallback(), std::filesystem::path(L"C:\\ProgramData"));

  // A set root replaces the system's ProgramData, an empty path makes it absent rather than the
  // current folder, and nullopt restores the system's value, so the test ends with nullopt to
  // leave later tests unaffected.
  testing::set_program_data_root(std::filesystem::path(L"C:\\elsewhere"));
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), std::filesystem::path(L"C:\\elsewhere"));
  testing::set_program_data_root(std::filesystem::path());
  EXPECT_FALSE(known_folder_path(KnownFolder::ProgramData).has_value());
  testing::set_program_data_root(std::nullopt);
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), system);
}

TEST(WindowsKnownFolders, ExecutablePathNamesThisProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error().display();
  // The expected name is the test binary's own, so renaming the test target breaks this check.
  EXPECT_EQ(path->filename(), std::filesystem::path(L"platform_windows_test.exe"));
}

// The name is the COMPUTERNAME variable as it is; missing or broken is none. (An empty value cannot
// be set here: wine removes a variable set to nothing.)
TEST(WindowsComputerName, IsTheComputerNameVariable) {
  std::optional<std::wstring> saved;
  // The current value is saved here and put back after the cases.
  if (const wchar_t* value = _wgetenv(L"COMPUTERNAME")) saved = value;
  struct Case {
    std::optional<std::wstring> variable;
    std::optional<std::string> name;
  };
  // A non-ASCII name comes back as UTF-8. An unset variable and one holding an unpaired surrogate
  // both give no name.
  const Case cases[] = {
      {L"BUILD-PC", "BUILD-PC"},
      {L"P\u00c4RNU", "P\u00c4RNU"},
      {std::nullopt, std::nullopt},
      {std::wstring(L"PC") + wchar_t(0xdc00), std::nullopt},
  };
  for (const Case& c : cases) {
    // A null value removes the variable, which is how the nullopt case is set up.
    ASSERT_TRUE(
        ::SetEnvironmentVariableW(L"COMPUTERNAME", c.variable ? c.variable->c_str() : nullptr));
    EXPECT_EQ(computer_name(), c.name) << (c.name ? *c.name : "(none)");
  }
  ::SetEnvironmentVariableW(L"COMPUTERNAME", saved ? saved->c_str() : nullptr);
}

TEST(WindowsInterfaces, LoopbackIsListedOnceWithoutUnspecifiedAddresses) {
  auto addresses = interface_addresses();
  ASSERT_TRUE(addresses) << addresses.error().display();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  EXPECT_EQ(std::count(addresses->begin(), addresses->end(), loopback), 1);
  for (const auto& address : *addresses) {
    EXPECT_FALSE(address.is_unspecified());
    EXPECT_FALSE(address.is_multicast());
  }
  auto four = ipv4_interface_addresses();
  ASSERT_TRUE(four) << four.error().display();
  const bool has_loopback = std::any_of(four->begin(), four->end(), [](const auto& item) {
    return item.address == 0x7f000001u && item.netmask == 0xff000000u;
  });
  EXPECT_TRUE(has_loopback);
}

}  // namespace
}  // namespace wendrel::platform
