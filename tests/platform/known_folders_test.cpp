/*
 * Tests how known folders resolve and how paths become display text. ProgramData comes from a
 * test-only override or /var/lib, and LocalAppData from XDG_DATA_HOME or HOME. Paths are turned
 * into UTF-8 text and a file name. The environment is changed only through ScopedEnv, which
 * restores each variable at the end of its scope, so a case in the loop never sees the previous
 * case's values.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/path_text.hpp"
#include "tests/testing/scoped_env.hpp"

namespace wendrel::platform {
namespace {

namespace testing_env = wendrel::testing;

TEST(KnownFolders, ProgramDataIsVarLibUnlessRedirected) {
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), std::filesystem::path("/var/lib"));
  EXPECT_EQ(program_data_fallback(), std::filesystem::path("/var/lib"));

  testing::set_program_data_root("/tmp/elsewhere");
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), std::filesystem::path("/tmp/elsewhere"));
  // An empty override is not the same as clearing it: it leaves the folder unknown (nullopt), and
  // only nullopt brings back the /var/lib default.
  testing::set_program_data_root(std::filesystem::path());
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), std::nullopt);
  testing::set_program_data_root(std::nullopt);
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData), std::filesystem::path("/var/lib"));
}

TEST(KnownFolders, LocalAppDataIsTheUsersDataFolder) {
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<std::filesystem::path> expected;
  };
  // In these cases XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise
  // the folder is HOME plus .local/share. An unset or relative HOME then gives no folder at all.
  const Case cases[] = {
      {"/data/anna", "/home/anna", "/data/anna"},
      {std::nullopt, "/home/anna", "/home/anna/.local/share"},
      {"", "/home/anna", "/home/anna/.local/share"},
      {"relative/data", "/home/anna", "/home/anna/.local/share"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    const testing_env::ScopedEnv data("XDG_DATA_HOME", c.xdg_data_home);
    const testing_env::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(known_folder_path(KnownFolder::LocalAppData), c.expected)
        << c.xdg_data_home.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(PathText, InvalidUtf8IsReplacedInTextAndEmptiesAName) {
  struct Case {
    std::string path;
    std::string text;
    std::string name;
  };
  // A trailing slash still yields the last component as the name, while "/" and a ".." component
  // yield an empty name. Where the path holds invalid UTF-8, the text gets replacement characters
  // but the name comes back empty, so in these cases a name is either exact or absent.
  const Case cases[] = {
      {"/var/lib/Wendrel", "/var/lib/Wendrel", "Wendrel"},
      {"/var/lib/Wendrel/", "/var/lib/Wendrel/", "Wendrel"},
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9", "caf\xc3\xa9"},
      {"/tmp/bad\xff", "/tmp/bad\xef\xbf\xbd", ""},
      {"/tmp/\xc0\xafx", "/tmp/\xef\xbf\xbd\xef\xbf\xbdx", ""},                // overlong "/"
      {"/tmp/\xed\xa0\x80", "/tmp/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", ""},  // surrogate
      {"/tmp/\xf0\x9f\x94\x91", "/tmp/\xf0\x9f\x94\x91", "\xf0\x9f\x94\x91"},
      {"/tmp/trunc\xe2\x82", "/tmp/trunc\xef\xbf\xbd\xef\xbf\xbd", ""},
      {"/", "/", ""},
      {"/tmp/..", "/tmp/..", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_text(c.path), c.text) << c.path;
    EXPECT_EQ(file_name_text(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace wendrel::platform
