// The file operations of the state folder on Windows: creation, atomic replacement, listing,
// metadata and locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "temp_folder.hpp"

namespace wendrel::platform {
namespace {

using testing::TempFolder;

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// Creates the file with inherited access, then writes, syncs and closes it. An ASSERT in a void
// helper only returns from the helper, so a failure marks the test failed but the calling test
// goes on.
void write(const std::filesystem::path& path, std::string_view text) {
  auto file = NewFile::create(path, Access::Inherited);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(file->write_all(bytes(text)));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
}

TEST(WindowsFiles, NewFileIsWrittenFlushedAndReadBack) {
  TempFolder tmp;
  write(tmp / "state.json", "{\"a\":1}");
  auto content = read_file(tmp / "state.json");
  ASSERT_TRUE(content) << content.error().display();
  EXPECT_EQ(*content, bytes("{\"a\":1}"));

  auto meta = metadata(tmp / "state.json");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->type, FileType::Regular);
  // The text {"a":1} is seven bytes: two braces, two quotes, the letter, the colon and the digit.
  EXPECT_EQ(meta->size, 7u);
}

TEST(WindowsFiles, NewFileRefusesAnExistingFile) {
  TempFolder tmp;
  write(tmp / "a.tmp", "old");
  // Creating over an existing name fails instead of truncating it. The error's display carries the
  // system's error number in parentheses, which the check looks for.
  auto again = NewFile::create(tmp / "a.tmp", Access::Inherited);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("(os error 80)"), std::string::npos)
      << again.error().display();
}

TEST(WindowsFiles, RenameReplacesAndMoveDoesNot) {
  TempFolder tmp;
  write(tmp / "new.tmp", "new");
  write(tmp / "target", "old");
  // The replacing rename overwrites the target and leaves no file under the source name.
  ASSERT_TRUE(rename_replace(tmp / "new.tmp", tmp / "target"));
  EXPECT_EQ(*read_file(tmp / "target"), bytes("new"));
  EXPECT_FALSE(platform::exists(tmp / "new.tmp"));

  write(tmp / "other", "other");
  // The non-replacing move refuses a taken name and leaves the target's content as it was; the
  // same file then moves to a free name.
  EXPECT_FALSE(move_no_replace(tmp / "other", tmp / "target"));
  EXPECT_EQ(*read_file(tmp / "target"), bytes("new"));
  ASSERT_TRUE(move_no_replace(tmp / "other", tmp / "moved"));
  EXPECT_TRUE(platform::exists(tmp / "moved"));
}

TEST(WindowsFiles, MissingFilesAreNotFound) {
  TempFolder tmp;
  auto read = read_file(tmp / "none");
  auto meta = metadata(tmp / "none");
  // A path under a missing parent is NotFound as well, not some other kind.
  auto deeper = link_metadata(tmp / "none" / "deeper");
  auto removed = remove_file(tmp / "none");
  ASSERT_FALSE(read);
  ASSERT_FALSE(meta);
  ASSERT_FALSE(deeper);
  ASSERT_FALSE(removed);
  // Pointers to the four errors let one loop check results of different value types through their
  // common Error.
  for (const Error* error : {&read.error(), &meta.error(), &deeper.error(), &removed.error()}) {
    EXPECT_EQ(error->kind(), ErrorKind::NotFound) << error->display();
  }
}

TEST(WindowsFiles, FoldersAreCreatedListedAndRemoved) {
  TempFolder tmp;
  const std::filesystem::path deep = tmp / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep));
  // Creating a tree that already exists succeeds.
  ASSERT_TRUE(platform::create_directories(deep)) << "an existing folder is no error";
  write(tmp / "a" / "file", "x");
  // A file standing where a folder part belongs makes creation fail.
  EXPECT_FALSE(platform::create_directories(tmp / "a" / "file" / "d")) << "a file in the way";

  auto names = list_directory(tmp / "a");
  ASSERT_TRUE(names);
  std::vector<std::string> texts;
  for (const auto& name : *names)
    texts.push_back(name.string());
  // The listing has no fixed order, so the names are sorted before comparing. Only direct entries
  // appear: c under b is not listed.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "file"}));

  auto meta = link_metadata(tmp / "a" / "b");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->type, FileType::Directory);
  // A folder that still holds c is refused; removing c first empties b.
  EXPECT_FALSE(remove_directory(tmp / "a" / "b")) << "not empty";
  ASSERT_TRUE(remove_directory(deep));
  ASSERT_TRUE(remove_directory(tmp / "a" / "b"));
  EXPECT_TRUE(sync_directory(tmp / "a"));
}

TEST(WindowsFiles, NamesBeyondAsciiSurviveTheRoundTrip) {
  TempFolder tmp;
  // Accented letters and CJK characters check that a name outside ASCII comes back from the
  // listing unchanged.
  const std::filesystem::path name = std::filesystem::path(L"\u00e9t\u00e9-\u6771\u4eac.json");
  write(tmp / name, "x");
  auto names = list_directory(tmp.path());
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0], name);
}

TEST(WindowsFiles, AppendedFileGrows) {
  TempFolder tmp;
  for (const char* line : {"one\n", "two\n"}) {
    // Each open adds at the end rather than truncating, so two rounds leave both lines.
    std::FILE* file = open_append(tmp / "agent.log");
    ASSERT_NE(file, nullptr);
    std::fputs(line, file);
    std::fclose(file);
  }
  EXPECT_EQ(*read_file(tmp / "agent.log"), bytes("one\ntwo\n"));
}

TEST(WindowsFileLock, SecondTakeIsRefusedUntilTheFirstGoes) {
  TempFolder tmp;
  const std::filesystem::path file = tmp / "agent.lock";
  {
    auto first = FileLock::take(file);
    ASSERT_TRUE(first) << first.error().display();
    // Even this same process is refused a second take while the first handle holds the lock. The
    // error reports no holder.
    auto second = FileLock::take(file);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "the lock is held by another process");
    const LockHeld* held = second.error().detail<LockHeld>();
    ASSERT_NE(held, nullptr);
    EXPECT_FALSE(held->holder.has_value());
    EXPECT_EQ(read_file(file)->size(), 0u) << "nothing is written to the lock file";
  }
  // Leaving the scope destroyed the first lock and released it, so a new take succeeds.
  auto again = FileLock::take(file);
  EXPECT_TRUE(again) << again.error().display();
}

// The probe sees another handle's lock and leaves no lock of its own behind.
TEST(WindowsFileLock, IsHeldTellsWithoutKeepingTheLock) {
  TempFolder tmp;
  const std::filesystem::path file = tmp / "agent.lock";
  // The probe reports false both for a missing file and for a folder.
  EXPECT_FALSE(FileLock::is_held(file)) << "no file";
  EXPECT_FALSE(FileLock::is_held(tmp.path())) << "a folder";
  {
    auto held = FileLock::take(file);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(FileLock::is_held(file));
    EXPECT_TRUE(FileLock::is_held(file)) << "the first probe kept nothing";
  }
  EXPECT_FALSE(FileLock::is_held(file)) << "released";
  auto again = FileLock::take(file);
  EXPECT_TRUE(again) << again.error().display();
}

}  // namespace
}  // namespace wendrel::platform
