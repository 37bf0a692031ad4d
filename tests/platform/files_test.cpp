/*
 * Tests the platform file functions on real entries in a temporary folder: creating new files and
 * folders together with their access, reading metadata with or without following links, listing,
 * renaming, moving, removing, reading and syncing. Several tests set the process umask or plant
 * default ACL entries to show that created modes do not depend on either. Link handling gets its
 * own cases throughout: dangling links, links to files and links to folders.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
using wendrel::testing::read_text;
using wendrel::testing::write_text;

// A view over the string's bytes with no copy, so it is valid only while `s` lives; the literals
// passed here last for the whole program.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sets the process's file mode mask for one test.
class Umask {
 public:
  // umask returns the previous mask, which the destructor puts back. The mask is process-wide, so
  // without this it would leak into later tests.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

using FilesTest = wendrel::testing::ServiceAccountTest;

// The secret starts readable by its creator alone, even under an open mask and a folder whose
// default entries grant a stranger access; its final access comes before any byte.
TEST_F(FilesTest, SecretFileIsNeverWiderThanItsFinalAccess) {
  const Umask open_mask(0);
  plant_acl(tmp_.path(), kStranger, true);
  const auto path = tmp_ / "agent.tmp";

  // The open umask and the folder's default entries for the stranger would widen an ordinary
  // create, so the 0600 check below shows that create ignores both.
  auto created = NewFile::create(path, Access::Secret);
  ASSERT_TRUE(created.ok()) << created.error().display();
  NewFile file = std::move(created).value();
  // With extended entries the group bits are their mask: 0 lets no named entry through.
  EXPECT_EQ(owner_of(path), (Owner{0, 0, 0600}));

  // Access is set before the first byte is written, so the content is never readable more widely
  // than the final 0640.
  ASSERT_TRUE(file.change_access(Access::Secret).ok());
  EXPECT_EQ(owner_of(path), (Owner{0, kService, 0640}));
  EXPECT_FALSE(has_acl(path));
  ASSERT_TRUE(file.write_all(bytes_of("seed")).ok());
  ASSERT_TRUE(file.sync().ok());
  ASSERT_TRUE(file.close().ok());
  EXPECT_TRUE(file.close().ok());  // closing twice is harmless
  EXPECT_EQ(read_text(path), "seed");
}

TEST_F(FilesTest, OrdinaryFileIsReadableByAllWhateverTheMask) {
  // Under a 077 mask a plain create would give 0600, so the 0644 expected here shows that create
  // sets the mode itself.
  const Umask closed_mask(077);
  const auto path = tmp_ / "state.tmp";
  auto file = NewFile::create(path, Access::Inherited);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(owner_of(path), (Owner{0, 0, 0644}));
}

TEST_F(FilesTest, CreateRefusesAnythingAlreadyThere) {
  const auto existing = tmp_ / "existing";
  write_text(existing, "old");
  const auto dangling = tmp_ / "dangling";
  std::filesystem::create_symlink(tmp_ / "nowhere", dangling);
  const auto to_file = tmp_ / "to-file";
  std::filesystem::create_symlink(existing, to_file);

  // Covers three cases, a regular file, a dangling link and a link to a file, each with both
  // access kinds, and all must fail with "File exists".
  for (const auto& path : {existing, dangling, to_file}) {
    for (const Access access : {Access::Secret, Access::Inherited}) {
      auto file = NewFile::create(path, access);
      ASSERT_FALSE(file.ok()) << path;
      EXPECT_EQ(file.error().display(), "File exists");
    }
  }
  // The dangling link's target was never created, so create did not follow the link.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "nowhere"));
  EXPECT_EQ(read_text(existing), "old");
}

TEST_F(FilesTest, MetadataFollowsLinksOnlyWhenAsked) {
  const auto dir = tmp_ / "dir";
  std::filesystem::create_directory(dir);
  const auto link = tmp_ / "link";
  std::filesystem::create_symlink(dir, link);
  const auto dangling = tmp_ / "dangling";
  std::filesystem::create_symlink(tmp_ / "nowhere", dangling);

  // metadata follows the link to the folder, while link_metadata reports the link itself.
  EXPECT_EQ(metadata(link)->type, FileType::Directory);
  EXPECT_EQ(link_metadata(link)->type, FileType::Link);
  EXPECT_EQ(link_metadata(dangling)->type, FileType::Link);
  EXPECT_TRUE(platform::exists(link));
  // exists follows links, so a dangling link counts as absent even though link_metadata can see
  // it.
  EXPECT_FALSE(platform::exists(dangling));
  EXPECT_EQ(metadata(dangling).error().kind(), ErrorKind::NotFound);

  write_text(tmp_ / "file", "12345");
  ASSERT_EQ(::mkfifo((tmp_ / "pipe").c_str(), 0600), 0);
  const auto file = link_metadata(tmp_ / "file");
  EXPECT_EQ(file->type, FileType::Regular);
  EXPECT_EQ(file->size, 5u);
  // A pipe is neither a regular file, a folder nor a link, so it reads as Other.
  EXPECT_EQ(link_metadata(tmp_ / "pipe")->type, FileType::Other);
}

TEST_F(FilesTest, ListsEveryEntryByName) {
  std::filesystem::create_directory(tmp_ / "links");
  write_text(tmp_ / "state.json", "{}");
  std::filesystem::create_symlink("nowhere", tmp_ / "link");
  auto names = list_directory(tmp_.path());
  ASSERT_TRUE(names.ok());
  // Directory order is not guaranteed, hence the sort. The exact three-name result shows that "."
  // and ".." are left out and that the dangling link is listed.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::filesystem::path>{"link", "links", "state.json"}));
  EXPECT_EQ(list_directory(tmp_ / "missing").error().kind(), ErrorKind::NotFound);
  // Listing a regular file is an error, not an empty list.
  EXPECT_FALSE(list_directory(tmp_ / "state.json").ok());
}

TEST_F(FilesTest, CreateDirectoriesMakesTheMissingChain) {
  const Umask open_mask(0);
  const auto deep = tmp_ / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep).ok());
  // Even under an open mask, each folder in the chain comes out 0755.
  EXPECT_EQ(owner_of(tmp_ / "a"), (Owner{0, 0, 0755}));
  EXPECT_EQ(owner_of(deep), (Owner{0, 0, 0755}));
  // Calling it again on an existing chain succeeds, and a trailing empty component after "y" is
  // accepted.
  EXPECT_TRUE(platform::create_directories(deep).ok());
  EXPECT_TRUE(platform::create_directories(tmp_ / "x" / "y" / "").ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "x" / "y"));

  // A folder reached through a link counts as there.
  std::filesystem::create_symlink(deep, tmp_ / "link");
  EXPECT_TRUE(platform::create_directories(tmp_ / "link").ok());

  write_text(tmp_ / "file", "x");
  // A file in the way gives "File exists", and a path that runs through a file gives "Not a
  // directory".
  EXPECT_EQ(platform::create_directories(tmp_ / "file").error().display(), "File exists");
  EXPECT_EQ(platform::create_directories(tmp_ / "file" / "below").error().display(),
            "Not a directory");
}

TEST_F(FilesTest, CreateDirectoryHasItsAccessFromTheStart) {
  const auto dir = tmp_ / "Wendrel";
  // The folder is 0775 with the service group as soon as it exists, without a separate
  // change_access step.
  ASSERT_TRUE(create_directory(dir, Access::StateDir).ok());
  EXPECT_EQ(owner_of(dir), (Owner{0, kService, 0775}));
  const auto again = create_directory(dir, Access::StateDir);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "File exists");
  // Unlike create_directories, this function makes only the last folder and fails if its parent is
  // missing.
  EXPECT_FALSE(create_directory(tmp_ / "missing" / "dir", Access::StateDir).ok());
}

TEST_F(FilesTest, RenameReplacesButMoveDoesNot) {
  write_text(tmp_ / "a", "new");
  write_text(tmp_ / "b", "old");
  ASSERT_TRUE(rename_replace(tmp_ / "a", tmp_ / "b").ok());
  EXPECT_EQ(read_text(tmp_ / "b"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a"));

  std::filesystem::create_directory(tmp_ / "from");
  // On POSIX, rename can replace an empty destination folder, so this shows move_no_replace
  // refuses where a plain rename would not.
  std::filesystem::create_directory(tmp_ / "to");  // empty: a plain rename would replace it
  const auto moved = move_no_replace(tmp_ / "from", tmp_ / "to");
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().display(), "File exists");
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "from"));
  ASSERT_TRUE(move_no_replace(tmp_ / "from", tmp_ / "elsewhere").ok());
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "elsewhere"));
}

TEST_F(FilesTest, RemoveTakesTheLinkNotItsTarget) {
  write_text(tmp_ / "target", "keep");
  std::filesystem::create_symlink(tmp_ / "target", tmp_ / "link");
  ASSERT_TRUE(remove_file(tmp_ / "link").ok());
  EXPECT_EQ(read_text(tmp_ / "target"), "keep");
  // Removing the link a second time gives NotFound, so no target was removed in its place.
  EXPECT_EQ(remove_file(tmp_ / "link").error().kind(), ErrorKind::NotFound);

  std::filesystem::create_directory(tmp_ / "dir");
  write_text(tmp_ / "dir" / "notes.txt", "x");
  // remove_directory refuses a folder that still has an entry in it and succeeds once the folder
  // is empty.
  EXPECT_FALSE(remove_directory(tmp_ / "dir").ok());
  ASSERT_TRUE(remove_file(tmp_ / "dir" / "notes.txt").ok());
  EXPECT_TRUE(remove_directory(tmp_ / "dir").ok());
}

TEST_F(FilesTest, ReadsWholeFilesAndSyncsFolders) {
  std::string big(100000, 'x');
  // A distinct last byte makes the comparison catch a read that stops short of the end.
  big[99999] = 'y';
  write_text(tmp_ / "big", big);
  const auto content = read_file(tmp_ / "big");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(std::string(content->begin(), content->end()), big);
  EXPECT_EQ(read_file(tmp_ / "missing").error().kind(), ErrorKind::NotFound);

  EXPECT_TRUE(sync_directory(tmp_.path()).ok());
  EXPECT_EQ(sync_directory(tmp_ / "missing").error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace wendrel::platform
