#include "tray/page/window_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/platform/temp_dir.hpp"
#include "tests/testing/scoped_env.hpp"

namespace wendrel::page {
namespace {

using wendrel::testing::ScopedEnv;
using wendrel::testing::TempDir;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A file as the program writes it: the user's own, mode 0600.
void write_own(const std::filesystem::path& file, const std::string& text) {
  write(file, text);
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WindowLog, StartsAgainOnlyPastTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool kept;
  };
  for (const Case c : {Case{kWindowLogLimit - 1, true}, Case{kWindowLogLimit, true},
                       Case{kWindowLogLimit + 1, false}, Case{3 * kWindowLogLimit, false}}) {
    SCOPED_TRACE(c.size);
    const TempDir dir;
    const auto file = dir / "window.log";
    const std::string old(c.size, 'x');
    write_own(file, old);
    append_window_log(file, "window shown again (kept, not rebuilt)", 1700000000123);
    const std::string line = "1700000000123 window shown again (kept, not rebuilt)\n";
    EXPECT_EQ(read(file), c.kept ? old + line : line);
  }
}

TEST(WindowLog, WritesOnlyWhileTheSwitchIsOnIntoTheUsersFolder) {
  const TempDir dir;
  const ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  EXPECT_EQ(user_folder(), dir / "Wendrel");
  EXPECT_EQ(window_tab_path(), dir / "Wendrel" / "window-tab");
  const auto file = dir / "Wendrel" / "window.log";

  EXPECT_FALSE(window_log_enabled());  // off until the first gathering of the facts
  window_log("before the switch");
  EXPECT_FALSE(std::filesystem::exists(file));

  set_window_log(true);
  window_log("first");
  window_log("second");
  set_window_log(false);
  window_log("after");

  std::istringstream lines(read(file));
  std::string time;
  std::string text;
  std::vector<std::string> texts;
  while (lines >> time && std::getline(lines, text)) {
    EXPECT_GT(std::stoull(time), 1600000000000ULL);
    texts.push_back(text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{" first", " second"}));
}

// Where the window's files go and what they refuse. `folder` is the user folder to expect.
void expect_links_refused(const std::filesystem::path& folder) {
  const TempDir victims;
  write(victims / "log", "precious log");
  write(victims / "tab", "precious tab");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(victims / "log", folder / "window.log");
  std::filesystem::create_symlink(victims / "tab", folder / "window-tab");

  set_window_log(true);
  window_log("mine");
  set_window_log(false);
  remember_tab("link");
  EXPECT_EQ(read(victims / "log"), "precious log");
  EXPECT_EQ(read(victims / "tab"), "precious tab");
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "window.log"));
  EXPECT_NE(read(folder / "window.log").find(" mine\n"), std::string::npos);
  EXPECT_EQ(read(folder / "window-tab"), "link");
}

TEST(WindowFiles, LinksInTheUsersFolderAreNotFollowed) {
  const TempDir dir;
  const ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  expect_links_refused(dir / "Wendrel");
}

// Without HOME and XDG_DATA_HOME the files go to the temporary folder, which every user may
// write into: they go to a folder of the user's own there, never one somebody else put there.
TEST(WindowFiles, WithoutADataFolderAPrivateFolderInTheTemporaryFolder) {
  const ScopedEnv no_data("XDG_DATA_HOME", nullptr);
  const ScopedEnv no_home("HOME", nullptr);
  const std::string own = "Wendrel-" + std::to_string(::geteuid());
  const auto expect_private = [](const std::filesystem::path& folder) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    EXPECT_EQ(st.st_mode & 077, 0u) << folder;
  };

  const TempDir temp;
  const ScopedEnv tmpdir("TMPDIR", temp.path().string());
  ASSERT_EQ(user_folder(), temp / own);
  expect_private(temp / own);
  EXPECT_EQ(window_tab_path(), temp / own / "window-tab");
  expect_links_refused(temp / own);

  // Somebody else took the name first: a link to their folder, their own folder, a folder open
  // to all. The files go to a new private folder instead, the same one on every call.
  const TempDir theirs;
  struct Squat {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Squat squats[] = {
      {"a link",
       [&](const auto& at) { std::filesystem::create_directory_symlink(theirs.path(), at); }},
      {"a folder open to all",
       [](const auto& at) {
         std::filesystem::create_directory(at);
         std::filesystem::permissions(at, std::filesystem::perms::all);
       }},
      {"a file", [](const auto& at) { write(at, "in the way"); }},
  };
  for (const Squat& squat : squats) {
    SCOPED_TRACE(squat.what);
    const TempDir shared;
    const ScopedEnv shared_tmpdir("TMPDIR", shared.path().string());
    squat.plant(shared / own);
    const auto folder = user_folder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->parent_path(), shared.path());
    EXPECT_TRUE(folder->filename().string().starts_with(own + "-")) << *folder;
    expect_private(*folder);
    EXPECT_EQ(user_folder(), folder);
    expect_links_refused(*folder);
    EXPECT_TRUE(std::filesystem::is_empty(theirs.path()));
  }
  if (::geteuid() == 0) {
    // Another user's private folder of that name (as root the test can make one).
    const TempDir shared;
    const ScopedEnv shared_tmpdir("TMPDIR", shared.path().string());
    std::filesystem::create_directory(shared / own);
    ASSERT_EQ(::chown((shared / own).c_str(), 65534, 65534), 0);
    const auto folder = user_folder();
    ASSERT_TRUE(folder);
    EXPECT_NE(*folder, shared / own);
    expect_private(*folder);
  }
}

TEST(WindowLog, AnUnwritableLogIsIgnored) {
  const TempDir dir;
  std::filesystem::create_directory(dir / "window.log");
  append_window_log(dir / "window.log", "lost", 1);  // a folder in the way: nothing, no crash
  EXPECT_TRUE(std::filesystem::is_directory(dir / "window.log"));
}

TEST(LogFolder, IsTheLogsFolderOnlyWhenThatIsAFolder) {
  const TempDir with_logs;
  std::filesystem::create_directory(with_logs / "logs");
  EXPECT_EQ(log_folder(with_logs.path()), with_logs / "logs");

  const TempDir without;
  EXPECT_EQ(log_folder(without.path()), without.path());

  const TempDir with_file;
  write(with_file / "logs", "not a folder");
  EXPECT_EQ(log_folder(with_file.path()), with_file.path());
}

}  // namespace
}  // namespace wendrel::page
