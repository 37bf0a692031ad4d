#include "tray/page/window_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    write(file, old);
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
