/*
 * Exercises the state folder code: its default location, the name a distrusted folder is moved
 * aside to, trust by owner id, the take-back in secure_state_dir, the per-entry walk, the tree
 * check, folder creation and the one-agent lock. StateDirTest builds on ServiceAccountTest for a
 * temporary folder tmp_ and keeps a log capture so warnings can be counted exactly. The file and
 * folder helpers plant entries with a chosen owner and mode, and tree() lays down a minimal
 * root-owned layout. Tests that must act as another user fork, so the parent process keeps its
 * identity.
 */
#include "runtime/state_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "runtime/log.hpp"
#include "support/clock.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel {
namespace {

using testing::has_acl;
using testing::kService;
using testing::kStranger;
using testing::Owner;
using testing::owner_of;
using testing::plant_acl;
using testing::read_text;
using testing::set_owner;
using testing::write_text;

namespace fs = std::filesystem;

// Prefix of every take-back error; the tests compare whole display texts, so any change of wording
// here or in the code fails them.
constexpr std::string_view kTakeBack =
    "take back the state directory (this needs root: run the command with sudo): ";
constexpr std::string_view kTarget = "wendrel_agent::files::platform";
// Binding folder name of 64 lower-case letters; the parameterised cases vary the case and the
// letter to test which names count as bindings.
const std::string kAgentId(64, 'a');

// Root's own files and folders after a take-back.
constexpr Owner kFolder{0, kService, 0775};
// Ordinary files end up group-writable for the service group and readable by others.
constexpr Owner kFile{0, kService, 0664};
// Keys and temporary files get no access for others, and only read access for the service group.
constexpr Owner kSecret{0, kService, 0640};

class StateDirTest : public testing::ServiceAccountTest {
 protected:
  // When the base fixture skips, the paths stay empty and the test body is not run.
  void SetUp() override {
    ServiceAccountTest::SetUp();
    if (IsSkipped()) return;
    dir_ = tmp_ / "Wendrel";
    binding_ = dir_ / "links" / kAgentId;
  }
  // The program-data override is process-wide, so it is cleared here so one test's setting cannot
  // reach the next.
  void TearDown() override {
    ServiceAccountTest::TearDown();
    platform::testing::set_program_data_root(std::nullopt);
  }

  // The content names the file, so later reads can prove that a file kept its content; owner and
  // group are both set to uid.
  static void file(const fs::path& path, std::uint32_t uid, std::uint32_t mode = 0644) {
    write_text(path, "content of " + path.filename().string());
    set_owner(path, uid, uid, mode);
  }
  // create_directories also makes any missing parents, but only the last folder gets the given
  // owner and mode.
  static void folder(const fs::path& path, std::uint32_t uid, std::uint32_t mode = 0755) {
    fs::create_directories(path);
    set_owner(path, uid, uid, mode);
  }
  // A state folder of root's with one binding folder.
  void tree() {
    // Built parent first, so each level is re-owned to root with 0755 after it exists.
    folder(dir_, 0);
    folder(dir_ / "links", 0);
    folder(binding_, 0);
  }

  // Keeps only warn-level events, so the exact counts checked below are not disturbed by other log
  // levels.
  std::vector<log::Capture::Event> warnings() const {
    std::vector<log::Capture::Event> out;
    for (auto& event : capture_.events()) {
      if (event.level == spdlog::level::warn) out.push_back(event);
    }
    return out;
  }

  fs::path dir_;
  fs::path binding_;
  log::Capture capture_;
};

// A real override gives tmp_/Wendrel, while an empty path and no override both fall back to
// /var/lib/Wendrel.
TEST_F(StateDirTest, DefaultFolderIsWendrelUnderProgramData) {
  platform::testing::set_program_data_root(tmp_.path());
  EXPECT_EQ(default_state_dir().path, tmp_ / "Wendrel");
  EXPECT_FALSE(default_state_dir().in_service);
  platform::testing::set_program_data_root(fs::path());  // the system has no such folder
  EXPECT_EQ(default_state_dir().path, fs::path("/var/lib/Wendrel"));
  platform::testing::set_program_data_root(std::nullopt);
  EXPECT_EQ(default_state_dir().path, fs::path("/var/lib/Wendrel"));
}

TEST_F(StateDirTest, AsideNameAddsTheSeconds) {
  EXPECT_EQ(aside_path("/var/lib/Wendrel", 1700000000),
            fs::path("/var/lib/Wendrel.untrusted-1700000000"));
  // A trailing slash is dropped before the suffix is added, so "/var/lib/Wendrel/" with 0 gives
  // "/var/lib/Wendrel.untrusted-0".
  EXPECT_EQ(aside_path("/var/lib/Wendrel/", 0), fs::path("/var/lib/Wendrel.untrusted-0"));
}

// Root (0) and the service id are trusted; the stranger and 1000 are not.
TEST_F(StateDirTest, OwnersAreTrustedByTheirIdentifier) {
  const struct {
    std::uint32_t uid;
    bool trusted;
  } cases[] = {{0, true}, {kService, true}, {kStranger, false}, {1000, false}};
  for (const auto& c : cases) {
    const auto path = tmp_ / std::to_string(c.uid);
    file(path, c.uid);
    EXPECT_EQ(owner_is_trusted(path).value(), c.trusted) << c.uid;
  }
  // A link is judged by its own owner, not its target's.
  fs::create_symlink(tmp_ / "0", tmp_ / "link");
  // lchown re-owns the link itself, so a link pointing at the root-owned file "0" is still
  // distrusted.
  ASSERT_EQ(::lchown((tmp_ / "link").c_str(), kStranger, kStranger), 0);
  EXPECT_FALSE(owner_is_trusted(tmp_ / "link").value());
  // A missing path is a NotFound error rather than an untrusted answer.
  EXPECT_EQ(owner_is_trusted(tmp_ / "missing").error().kind(), ErrorKind::NotFound);
}

TEST_F(StateDirTest, NewFolderGetsTheFixedOwnerAndAccess) {
  const fs::path deep = tmp_ / "ProgramData" / "Wendrel";
  // Missing parents such as "ProgramData" are created too, and the result carries no ACL.
  ASSERT_TRUE(secure_state_dir(StateDir{deep, false}).ok());
  EXPECT_EQ(owner_of(deep), kFolder);
  EXPECT_FALSE(has_acl(deep));
  // Repeating it on a clean folder changes nothing.
  ASSERT_TRUE(secure_state_dir(StateDir{deep, false}).ok());
  EXPECT_EQ(owner_of(deep), kFolder);
  EXPECT_TRUE(warnings().empty());
}

// Every entry, whatever its previous owner, mode or ACLs, ends with the fixed owner and mode and
// with no ACL of either kind that has_acl checks.
TEST_F(StateDirTest, TrustedTreeIsOwnedByAdministratorsWithInheritedAccess) {
  folder(dir_, 0, 0777);
  plant_acl(dir_, kStranger, false);
  plant_acl(dir_, kStranger, true);
  folder(dir_ / "links", kService, 0700);
  plant_acl(dir_ / "links", kStranger, true);
  folder(binding_, 0, 0777);
  // The same file names are accepted at the top level and in the binding folder.
  file(dir_ / "state.json", kService, 0600);  // an older single link
  file(dir_ / "agent.key", 0, 0666);
  plant_acl(dir_ / "agent.key", kStranger, false);
  file(dir_ / "wendrel-agent.log", kService);
  file(dir_ / "logging-on", 0);
  file(binding_ / "agent.key", kService, 0644);
  file(binding_ / "agent.tmp", 0, 0666);
  file(binding_ / "state.json", 0, 0600);
  file(binding_ / "status.json", kService);  // written by the service: trusted, kept

  ASSERT_TRUE(secure_state_dir(StateDir{dir_, false}).ok());

  const struct {
    fs::path path;
    Owner owner;
  } expected[] = {
      {dir_, kFolder},
      {dir_ / "links", kFolder},
      {binding_, kFolder},
      {dir_ / "state.json", kFile},
      {dir_ / "agent.key", kSecret},
      {dir_ / "wendrel-agent.log", kFile},
      {dir_ / "logging-on", kFile},
      {binding_ / "agent.key", kSecret},
      {binding_ / "agent.tmp", kSecret},
      {binding_ / "state.json", kFile},
      {binding_ / "status.json", kFile},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(owner_of(e.path), e.owner) << e.path;
    EXPECT_FALSE(has_acl(e.path)) << e.path;
    EXPECT_FALSE(has_acl(e.path, true)) << e.path;
  }
  EXPECT_EQ(read_text(binding_ / "status.json"), "content of status.json");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StateDirTest, FolderOfAnotherAccountIsMovedAside) {
  folder(dir_, kStranger, 0777);
  file(dir_ / "notes.txt", kStranger);
  folder(binding_, kStranger);
  file(binding_ / "agent.key", kStranger);

  // before and after bracket the call, so the loop below covers every second the aside name could
  // have been stamped with.
  const std::uint64_t before = unix_now();
  ASSERT_TRUE(secure_state_dir(StateDir{dir_, false}).ok());
  const std::uint64_t after = unix_now();

  std::optional<fs::path> aside;
  for (std::uint64_t t = before; t <= after; ++t) {
    const fs::path candidate = tmp_ / ("Wendrel.untrusted-" + std::to_string(t));
    if (fs::exists(candidate)) aside = candidate;
  }
  ASSERT_TRUE(aside.has_value());
  // Everything lies there untouched.
  EXPECT_EQ(owner_of(*aside), (Owner{kStranger, kStranger, 0777}));
  EXPECT_EQ(read_text(*aside / "notes.txt"), "content of notes.txt");
  EXPECT_EQ(owner_of(*aside / "links" / kAgentId / "agent.key"),
            (Owner{kStranger, kStranger, 0644}));
  // A fresh, empty folder takes its place.
  EXPECT_EQ(owner_of(dir_), kFolder);
  EXPECT_TRUE(fs::is_empty(dir_));

  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, kTarget);
  EXPECT_EQ(logged[0].text,
            "state directory was not created by an administrator; moved aside dir=" +
                dir_.string() + " aside=" + aside->string());
}

TEST_F(StateDirTest, FolderThatCannotBeMovedAsideStaysAsItIs) {
  folder(dir_, kStranger, 0777);
  file(dir_ / "notes.txt", kStranger);
  // Every name the move could take in the next two minutes is taken (the test's time limit).
  const std::uint64_t now = unix_now();
  // Takes all 121 names from now to now+120, so the rename fails with "File exists" and the call
  // must fail.
  for (std::uint64_t t = now; t <= now + 120; ++t) {
    fs::create_directory(tmp_ / ("Wendrel.untrusted-" + std::to_string(t)));
  }
  const auto r = secure_state_dir(StateDir{dir_, false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            std::string(kTakeBack) + dir_.string() +
                " was created by another account and cannot be moved aside (File exists); "
                "remove it as an administrator");
  // On that failure the folder is left with its owner, mode and content, and nothing is logged.
  EXPECT_EQ(owner_of(dir_), (Owner{kStranger, kStranger, 0777}));
  EXPECT_EQ(read_text(dir_ / "notes.txt"), "content of notes.txt");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StateDirTest, LinkAtTheStatePathIsRefusedAndLeftAlone) {
  const fs::path real = tmp_ / "real";
  folder(real, kStranger, 0777);
  fs::create_directory_symlink(real, dir_);
  const auto r = secure_state_dir(StateDir{dir_, false});
  ASSERT_FALSE(r.ok());
  // A link at the state path is refused without following it, so the stranger's target folder
  // keeps its owner and mode.
  EXPECT_EQ(r.error().display(), std::string(kTakeBack) + dir_.string() + " is a link or junction");
  EXPECT_TRUE(fs::is_symlink(dir_));
  EXPECT_EQ(owner_of(real), (Owner{kStranger, kStranger, 0777}));
}

TEST_F(StateDirTest, FolderThatCannotBeCreatedHasNoOuterContext) {
  file(tmp_ / "file", 0);
  const auto r = secure_state_dir(StateDir{tmp_ / "file" / "Wendrel", false});
  ASSERT_FALSE(r.ok());
  // A creation failure is only "create <path>: <reason>", without the take-back prefix.
  EXPECT_EQ(r.error().display(),
            "create " + (tmp_ / "file" / "Wendrel").string() + ": Not a directory");
}

// What the walk does with one thing found in an otherwise clean tree.
struct TreeCase {
  const char* name;
  // Builds the one odd entry and returns its path, which forms the expected error text and is
  // checked for existence afterwards.
  std::function<fs::path(const fs::path& dir, const fs::path& binding)> plant;
  const char* error;  // the text after the path; empty when the call succeeds
  // When true, the planted entry must be gone and exactly one warning naming it logged.
  bool deleted_with_warning;
};

// Lets gtest print a failing case by its name.
void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.name;
}

class StateTreeTest : public StateDirTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(StateTreeTest, SortsOutWhatItFinds) {
  const TreeCase& c = GetParam();
  tree();
  // A service-owned file whose re-owning to kFile shows that the walk finished.
  file(binding_ / "state.json", kService);
  const fs::path planted = c.plant(dir_, binding_);

  const auto r = secure_state_dir(StateDir{dir_, false});
  // An empty error text means the call is expected to succeed.
  if (*c.error != '\0') {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), std::string(kTakeBack) + planted.string() + c.error);
    // symlink_status does not follow links, so the dangling link of LinkInBinding still counts as
    // existing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
    EXPECT_TRUE(warnings().empty());
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(owner_of(binding_ / "state.json"), kFile);
  if (c.deleted_with_warning) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, kTarget);
    EXPECT_EQ(logged[0].text,
              "planted agent file (not written by an administrator or the service) deleted file=" +
                  planted.string());
  }
}

fs::path planted_file(const fs::path& path, std::uint32_t uid) {
  write_text(path, "planted");
  set_owner(path, uid, uid, 0644);
  return path;
}

fs::path planted_folder(const fs::path& path, std::uint32_t uid) {
  fs::create_directories(path);
  set_owner(path, uid, uid, 0755);
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StateTreeTest,
    ::testing::Values(
        TreeCase{"PlantedStateJson",
                 [](const fs::path&, const fs::path& b) {
                   // Files with the agent's own names but a stranger's owner are deleted with a
                   // warning; other names and files under folders the walk rejects are refused.
                   return planted_file(b / "status.json", kStranger);
                 },
                 "", true},
        TreeCase{"PlantedTopKey",
                 [](const fs::path& d, const fs::path&) {
                   return planted_file(d / "agent.key", kStranger);
                 },
                 "", true},
        TreeCase{"PlantedTemporaryFile",
                 [](const fs::path& d, const fs::path&) {
                   return planted_file(d / "status.tmp", kStranger);
                 },
                 "", true},
        TreeCase{"PlantedOtherFile",
                 [](const fs::path&, const fs::path& b) {
                   return planted_file(b / "notes.txt", kStranger);
                 },
                 " was not written by an administrator or the service", false},
        TreeCase{"UpperCaseAgentFile",
                 [](const fs::path& d, const fs::path&) {
                   // The name match is case-sensitive, so an upper-case agent name is refused
                   // rather than deleted.
                   return planted_file(d / "STATE.JSON", kStranger);
                 },
                 " was not written by an administrator or the service", false},
        TreeCase{"FolderInBinding",
                 [](const fs::path&, const fs::path& b) { return planted_folder(b / "sub", 0); },
                 " is not a plain file", false},
        TreeCase{"FileInLinks",
                 [](const fs::path& d, const fs::path&) {
                   return planted_file(d / "links" / "readme", 0);
                 },
                 " is not a plain file", false},
        TreeCase{"OtherTopFolder",
                 [](const fs::path& d, const fs::path&) { return planted_folder(d / "logs", 0); },
                 " is not a plain file", false},
        TreeCase{"UpperCaseBindingFolder",
                 [](const fs::path& d, const fs::path&) {
                   // The upper-case 64-letter name is not taken as a binding, so it gets the same
                   // refusal as any other unexpected entry.
                   return planted_folder(d / "links" / std::string(64, 'A'), 0);
                 },
                 " is not a plain file", false},
        TreeCase{"PipeAtTop",
                 [](const fs::path& d, const fs::path&) {
                   const fs::path p = d / "pipe";
                   // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that
                   // returns a path.
                   EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
                   return p;
                 },
                 " is not a plain file", false},
        TreeCase{"LinkInBinding",
                 [](const fs::path& d, const fs::path& b) {
                   // Points at a top-level state.json that tree() never makes, so the link
                   // dangles.
                   fs::create_symlink(d / "state.json", b / "agent.key");
                   return b / "agent.key";
                 },
                 " is a link or junction", false},
        TreeCase{"ForeignBindingFolder",
                 [](const fs::path& d, const fs::path&) {
                   // A well-formed binding name is still refused when a stranger owns the folder.
                   return planted_folder(d / "links" / std::string(64, 'b'), kStranger);
                 },
                 " was not created by an administrator or the service", false},
        TreeCase{"ForeignLinksFolder",
                 [](const fs::path& d, const fs::path&) {
                   const fs::path links = d / "links";
                   // Re-owns the existing links folder instead of planting a new entry.
                   set_owner(links, kStranger, kStranger, 0755);
                   return links;
                 },
                 " was not created by an administrator or the service", false}),
    [](const ::testing::TestParamInfo<TreeCase>& p) { return std::string(p.param.name); });

// The walk resets ordinary files to the folder's access, which every user may read; a key, or a
// temporary file that may hold one, must never pass through that state on its way.
TEST_F(StateDirTest, KeyIsNeverReadableByOthersDuringTheWalk) {
  tree();
  file(binding_ / "agent.key", kService, 0600);
  file(binding_ / "agent.tmp", 0, 0600);
  std::atomic<bool> done{false};
  std::atomic<int> readable{0};
  // Polls both files for the whole run; a hit is a mode that lets others read, or lets a group
  // other than the service's read.
  std::thread watcher([&] {
    while (!done.load()) {
      for (const char* name : {"agent.key", "agent.tmp"}) {
        const auto st = testing::steady_stat(binding_ / name);
        // Skipped when steady_stat yields nothing.
        if (!st) continue;
        // Group bits count only for a group other than kService, since kSecret's 0640 gives that
        // group read on purpose.
        const bool group = (st->st_mode & 0070) != 0 && st->st_gid != kService;
        if ((st->st_mode & 0007) != 0 || group) readable.fetch_add(1);
      }
    }
  });
  bool secured = true;
  // Up to 300 runs give the watcher many chances to see a passing mode; the loop stops at the
  // first failed run.
  for (int i = 0; i < 300 && secured; ++i) {
    secured = secure_state_dir(StateDir{dir_, false}).ok();
  }
  // The watcher is stopped and joined before any ASSERT can return, as it holds references to
  // these locals.
  done.store(true);
  watcher.join();
  ASSERT_TRUE(secured);
  EXPECT_EQ(readable.load(), 0);
  EXPECT_EQ(owner_of(binding_ / "agent.key"), kSecret);
  EXPECT_EQ(owner_of(binding_ / "agent.tmp"), kSecret);
}

// With in_service set, a missing folder is created with kFolder.
TEST_F(StateDirTest, InServiceOnlyMakesSureTheFolderExists) {
  ASSERT_TRUE(secure_state_dir(StateDir{dir_, true}).ok());
  EXPECT_EQ(owner_of(dir_), kFolder);

  // A folder that exists is not looked into, whoever made it.
  const fs::path foreign = tmp_ / "Foreign";
  folder(foreign, kStranger, 0777);
  file(foreign / "notes.txt", kStranger);
  // An existing folder is accepted as it is, even the stranger's 0777 one with its file.
  ASSERT_TRUE(secure_state_dir(StateDir{foreign, true}).ok());
  EXPECT_EQ(owner_of(foreign), (Owner{kStranger, kStranger, 0777}));
  EXPECT_TRUE(fs::exists(foreign / "notes.txt"));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StateDirTest, TreeCheckOnABindingFolderAlone) {
  folder(binding_, 0);
  file(binding_ / "agent.key", 0, 0644);
  file(binding_ / "state.tmp", kStranger);
  // The check on the binding folder alone makes the key kSecret and deletes the stranger's
  // temporary file.
  ASSERT_TRUE(check_state_tree(binding_, 2).ok());
  EXPECT_EQ(owner_of(binding_ / "agent.key"), kSecret);
  EXPECT_FALSE(fs::exists(binding_ / "state.tmp"));
  // A missing root gives a NotFound error.
  EXPECT_EQ(check_state_tree(tmp_ / "missing", 0).error().kind(), ErrorKind::NotFound);
}

TEST_F(StateDirTest, CreatedFolderHasItsAccessAndRefusesAnExistingOne) {
  ASSERT_TRUE(create_dir_with_sddl(dir_).ok());
  EXPECT_EQ(owner_of(dir_), kFolder);
  const auto again = create_dir_with_sddl(dir_);
  ASSERT_FALSE(again.ok());
  // A second creation fails and its text is only the system's reason.
  EXPECT_EQ(again.error().display(), "File exists");
}

// One agent serves a state folder: a second claim fails at once naming the first's process, and
// the claim ends with its holder.
TEST_F(StateDirTest, OneAgentAtATimeServesAFolder) {
  tree();
  auto first = lock_state_dir(dir_);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // The second claim comes from the same process and must still fail; its text names this
  // process's id.
  const auto second = lock_state_dir(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display(), "another agent (process " + std::to_string(::getpid()) +
                                          ") serves " + dir_.string() +
                                          " already; stop it first (`wendrel stop` for the "
                                          "service)");
  // The lock file is a trusted part of the folder for the take-back before an enrolment.
  ASSERT_TRUE(secure_state_dir(StateDir{dir_, false}).ok());
  // The take-back accepts the held lock file and does not end the claim.
  EXPECT_FALSE(lock_state_dir(dir_).ok());

  { platform::FileLock released = std::move(first).value(); }
  EXPECT_TRUE(lock_state_dir(dir_).ok());
  // The lock file is not made together with a missing folder; the error names the file under it.
  EXPECT_EQ(lock_state_dir(tmp_ / "missing").error().display(),
            "lock " + (tmp_ / "missing" / "agent.lock").string() + ": No such file or directory");
}

// Whether a process of another user could open `path` (and so hold a lock on it).
bool stranger_opens(const fs::path& path) {
  // A failed fork or an abnormal child exit returns true, so the callers' "cannot open"
  // expectations fail rather than pass.
  const pid_t pid = ::fork();
  if (pid < 0) return true;
  if (pid == 0) {
    // Supplementary groups and the group are dropped before the user id, as after setuid the
    // process may no longer change them; exit 2 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) {
      ::_exit(2);
    }
    // Exit 0 only when the file both opens and takes a non-blocking exclusive flock; _exit skips
    // the inherited gtest state.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return true;
  EXPECT_NE(WEXITSTATUS(status), 2) << "could not become the stranger";
  return WEXITSTATUS(status) == 0;
}

// Another user cannot open the lock file, so cannot hold it and keep the agent from starting:
// neither a new one, nor one an older version left readable to all, nor one after a take-back.
TEST_F(StateDirTest, OtherUsersCannotOpenTheLockFile) {
  tree();
  // Root-owned 0755 lets the stranger pass through tmp_, so only the lock file's own access
  // decides.
  set_owner(tmp_.path(), 0, 0, 0755);
  const fs::path lock = dir_ / kStateLockFile;

  { ASSERT_TRUE(lock_state_dir(dir_).ok()); }
  EXPECT_EQ(owner_of(lock), kSecret);
  EXPECT_FALSE(stranger_opens(lock));

  // A lock file left readable to all; the ASSERT proves the stranger can open it before the lock
  // call tightens it again.
  set_owner(lock, 0, 0, 0644);
  ASSERT_TRUE(stranger_opens(lock));
  { ASSERT_TRUE(lock_state_dir(dir_).ok()); }
  EXPECT_EQ(owner_of(lock), kSecret);
  EXPECT_FALSE(stranger_opens(lock));

  // The take-back keeps the lock file at kSecret rather than giving it the ordinary kFile mode.
  ASSERT_TRUE(secure_state_dir(StateDir{dir_, false}).ok());
  EXPECT_EQ(owner_of(lock), kSecret);
  EXPECT_FALSE(stranger_opens(lock));
}

// Without root the take-back says that it needs root, in this system's words.
TEST_F(StateDirTest, ATakeBackWithoutRootSaysItNeedsRoot) {
  tree();
  set_owner(tmp_.path(), 0, 0, 0755);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0) {
      ::_exit(2);
    }
    const auto r = secure_state_dir(StateDir{dir_, false});
    // The result tests as true on success; otherwise its display text is sent back.
    const std::string text = r ? std::string("(success)") : r.error().display();
    ::_exit(::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // Reads until end of file, as the text may come in more than one piece.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit 2 means the switch failed and 3 means a short write, so only 0 confirms that the text was
  // sent whole.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The system's text for the refused change of owner is "Operation not permitted".
  EXPECT_EQ(text,
            "take back the state directory (this needs root: run the command with sudo): "
            "cannot set the owner and access of " +
                dir_.string() + ": Operation not permitted");
}

}  // namespace
}  // namespace wendrel
