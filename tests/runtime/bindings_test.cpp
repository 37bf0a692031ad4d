/*
 * Tests the binding lifecycle built on the binding files. load_bindings gathers usable bindings
 * from the links folder, migrate_legacy_link moves an agent.key and state.json pair from the top
 * of the state folder into its binding, and remove_binding_dir deletes a binding's own files and
 * then its folder. Each test runs in a fresh temporary state folder through the fixture. Files are
 * planted directly, so any mix of present, missing, mismatched and malformed files can be set up.
 * Identities derive their agent id from a random seed, so key and id agree unless a test swaps
 * them.
 */
#include "runtime/bindings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "support/hex.hpp"
#include "tests/runtime/file_warnings.hpp"
#include "tests/testing/temp_dir.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

void put(const fs::path& path, std::string_view bytes) {
  testing::write_text(path, std::string(bytes));
}

std::string contents(const fs::path& path) {
  return testing::read_text(path);
}

// A fresh key with its agent id.
struct Identity {
  // The id is the hex of the public key from this seed. load_bindings checks this same relation
  // when it matches agent.key against the binding's id.
  std::array<std::uint8_t, 32> seed{};
  std::string id;

  Identity() {
    random_bytes(seed);
    id = to_hex(SigningKeyPair(seed).public_key());
  }
  // The raw 32 bytes, in the form agent.key stores them.
  std::string seed_bytes() const { return {seed.begin(), seed.end()}; }
};

// The name parameter lets two states of the same agent differ in content, so a test can tell which
// copy survived.
State state_of(const std::string& agent_id, std::string name = "pc") {
  State state;
  state.agent_id = agent_id;
  state.database_id = 7;
  state.name = std::move(name);
  state.mode = "self";
  state.portal_url = "https://portal.example.net";
  return state;
}

std::string state_text(const State& state) {
  // Uses EXPECT because the helper must return a value. An empty optional here would make the
  // dereference undefined.
  auto text = state_json(state);
  EXPECT_TRUE(text);
  return *text;
}

// Test fixture: a state folder in a fresh temporary folder.
class BindingsTest : public ::testing::Test {
 protected:
  const fs::path& top() const { return temp_.path(); }
  // in_service is false, unlike the service-flag checks in the load test.
  StateDir state_dir() const { return {temp_.path(), false}; }
  // Joins the name onto links directly, without binding_dir's id check.
  fs::path folder(const std::string& id) const { return links_path(top()) / id; }

  // A binding folder holding what is given (absent: no file).
  void plant(const std::string& folder_name, const std::optional<std::string>& key,
             const std::optional<std::string>& state) {
    // An absent optional leaves that file out entirely, while an empty string writes an empty
    // file.
    fs::create_directories(folder(folder_name));
    if (key) put(agent_key_path(folder(folder_name)), *key);
    if (state) put(state_path(folder(folder_name)), *state);
  }
  // Plants a complete, consistent binding: the matching key and a state naming the same agent.
  void plant(const Identity& who) { plant(who.id, who.seed_bytes(), state_text(state_of(who.id))); }

  TempDir temp_;
};

// ---- load_bindings ------------------------------------------------------------------------

TEST_F(BindingsTest, LoadsUsableBindingsInOrderAndSkipsTheRest) {
  // Only first and second are usable. half (key, no state) and revoked (no key, no state) are
  // skipped without a warning. stranger, wrong_state, bad_state and bad_key are skipped, each with
  // one warning.
  Identity first, second, half, revoked, stranger, wrong_state, bad_state, bad_key;
  plant(first);
  plant(second);
  plant(half.id, half.seed_bytes(), std::nullopt);  // an enrolment under way
  plant(revoked.id, std::nullopt, std::nullopt);    // a revoked binding
  plant(stranger.id, first.seed_bytes(), state_text(state_of(stranger.id)));  // another's key
  plant(wrong_state.id, wrong_state.seed_bytes(), state_text(state_of(first.id)));
  plant(bad_state.id, bad_state.seed_bytes(), "{\"agent_id\":");
  plant(bad_key.id, "short", state_text(state_of(bad_key.id)));
  put(status_path(folder(revoked.id)), "{}");

  // The second round must give the same bindings and the same warnings, so loading changes nothing
  // on disk.
  for (int call = 0; call < 2; ++call) {  // the warnings repeat on every call
    log::Capture capture;
    auto loaded = load_bindings(StateDir{top(), true});
    ASSERT_TRUE(loaded) << loaded.error().display();

    // Bindings come back sorted by folder name, which is the id, so the expected ids are sorted
    // the same way.
    std::vector<std::string> expected_ids = {first.id, second.id};
    std::sort(expected_ids.begin(), expected_ids.end());
    ASSERT_EQ(loaded->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const LoadedBinding& binding = (*loaded)[i];
      EXPECT_EQ(binding.dir.path, folder(expected_ids[i]));
      EXPECT_TRUE(binding.dir.in_service);
      EXPECT_EQ(binding.state, state_of(expected_ids[i]));
      EXPECT_EQ(to_hex(binding.key.public_key()), expected_ids[i]);
    }

    const std::vector<std::string> warnings = test::sorted_file_warnings(capture);
    std::vector<std::string> expected = {
        "agent.key or state.json names another agent; binding ignored binding=" + stranger.id,
        "agent.key or state.json names another agent; binding ignored binding=" + wrong_state.id,
        "binding unreadable: agent.key is not a 32-byte seed binding=" + bad_key.id,
    };
    // The expected warning is built from read_state's own error, so the JSON parser's exact
    // wording is not hard-coded here.
    auto bad_state_read = read_state(folder(bad_state.id));
    ASSERT_FALSE(bad_state_read);
    expected.push_back("binding unreadable: " + bad_state_read.error().display() +
                       " binding=" + bad_state.id);
    EXPECT_THAT(bad_state_read.error().display(),
                ::testing::StartsWith("state.json is malformed: "));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warnings, expected);
  }
}

TEST_F(BindingsTest, LoadingWithoutLinksFolderAndWithAnUnreadableOne) {
  // Without a links folder, the result is an empty list rather than an error.
  auto none = load_bindings(state_dir());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  put(links_path(top()), "a file");
  // A file in the links folder's place is passed up as the listing error.
  auto refused = load_bindings(state_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().front(), "read the links folder");
}

// ---- migrate_legacy_link ------------------------------------------------------------------

TEST_F(BindingsTest, MigrationMovesTheOlderLinkIntoItsBinding) {
  // Both top files are moved into links/<id>, the id is returned, and the result loads as a normal
  // binding.
  Identity who;
  const std::string state = state_text(state_of(who.id));
  put(agent_key_path(top()), who.seed_bytes());
  put(state_path(top()), state);

  auto moved = migrate_legacy_link(state_dir());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, std::optional<std::string>(who.id));
  EXPECT_FALSE(fs::exists(agent_key_path(top())));
  EXPECT_FALSE(fs::exists(state_path(top())));
  EXPECT_EQ(contents(agent_key_path(folder(who.id))), who.seed_bytes());
  EXPECT_EQ(contents(state_path(folder(who.id))), state);

  auto loaded = load_bindings(state_dir());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].state.agent_id, who.id);

  // Nothing left to move.
  auto again = migrate_legacy_link(state_dir());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(BindingsTest, MigrationLeavesALoneStateAndRefusesMismatchedPairs) {
  Identity who, other;
  const std::string state = state_text(state_of(who.id));
  put(state_path(top()), state);

  // No key anywhere: nothing moves.
  auto nothing = migrate_legacy_link(state_dir());
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_FALSE(*nothing);
  EXPECT_EQ(contents(state_path(top())), state);
  EXPECT_FALSE(fs::exists(links_path(top())));

  // A key that names another agent: both files stay.
  put(agent_key_path(top()), other.seed_bytes());
  // The refusal message names the state folder, and neither file moves.
  auto refused = migrate_legacy_link(state_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "agent.key and state.json in " + top().string() + " name different agents; not moved");
  EXPECT_EQ(contents(agent_key_path(top())), other.seed_bytes());
  EXPECT_EQ(contents(state_path(top())), state);
  EXPECT_FALSE(fs::exists(folder(who.id)));

  // A top key that does not read is the reader's error.
  put(agent_key_path(top()), "x");
  // A top key that cannot be read is passed up with its reader's message and no added context.
  auto bad_key = migrate_legacy_link(state_dir());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().display(), "agent.key is not a 32-byte seed");

  // A state that names no agent id.
  fs::remove(agent_key_path(top()));
  // Even without a top key, the state's id is checked. An invalid id is an error, not "nothing to
  // move".
  put(state_path(top()), state_text(state_of("ABC")));
  auto bad_id = migrate_legacy_link(state_dir());
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().display(), "state.json in the state directory: not an agent id: ABC");

  put(state_path(top()), "{");
  auto malformed = migrate_legacy_link(state_dir());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().chain().front(), "state.json is malformed");
}

TEST_F(BindingsTest, MigrationWithTheSameKeyInTheBindingDropsTheTopCopy) {
  Identity who;
  // The binding already holds the same key and an older state. The top state replaces it, and the
  // duplicate top key is dropped.
  plant(who.id, who.seed_bytes(), state_text(state_of(who.id, "old name")));
  const std::string newer = state_text(state_of(who.id, "new name"));
  put(agent_key_path(top()), who.seed_bytes());
  put(state_path(top()), newer);

  auto moved = migrate_legacy_link(state_dir());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, std::optional<std::string>(who.id));
  EXPECT_FALSE(fs::exists(agent_key_path(top())));
  EXPECT_FALSE(fs::exists(state_path(top())));
  EXPECT_EQ(contents(agent_key_path(folder(who.id))), who.seed_bytes());
  EXPECT_EQ(contents(state_path(folder(who.id))), newer);
}

// The top key is the only one that matches the agent: it must survive the migration whatever
// the binding folder holds under the name agent.key.
TEST_F(BindingsTest, MigrationNeverDeletesTheOnlyMatchingKey) {
  // Whatever the binding holds as agent.key (another agent's key, garbage or nothing), it is
  // replaced by the top key before the top copy is removed.
  struct Case {
    const char* what;
    std::function<std::string()> binding_key;
  };
  const Case cases[] = {
      {"another agent's key", [] { return Identity().seed_bytes(); }},
      {"a key that is not 32 bytes", [] { return std::string("garbage"); }},
      {"an empty key", [] { return std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    const StateDir dir{temp.path(), false};
    Identity who;
    const fs::path binding = links_path(temp.path()) / who.id;
    fs::create_directories(binding);
    put(agent_key_path(binding), c.binding_key());
    put(agent_key_path(temp.path()), who.seed_bytes());
    put(state_path(temp.path()), state_text(state_of(who.id)));

    auto moved = migrate_legacy_link(dir);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, std::optional<std::string>(who.id));
    EXPECT_EQ(contents(agent_key_path(binding)), who.seed_bytes());
    EXPECT_FALSE(fs::exists(agent_key_path(temp.path())));

    auto loaded = load_bindings(dir);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(to_hex(loaded->front().key.public_key()), who.id);
  }
}

TEST_F(BindingsTest, MigrationFinishesAnEarlierMoveOfTheKey) {
  // A previous run moved the key and stopped before the state.
  Identity who;
  // A binding with the matching key but no state, plus a top state, completes by moving the state
  // in. Contrast the lone-state case above, where no key existed anywhere.
  plant(who.id, who.seed_bytes(), std::nullopt);
  const std::string state = state_text(state_of(who.id));
  put(state_path(top()), state);

  auto moved = migrate_legacy_link(state_dir());
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, std::optional<std::string>(who.id));
  EXPECT_EQ(contents(state_path(folder(who.id))), state);
  EXPECT_EQ(contents(agent_key_path(folder(who.id))), who.seed_bytes());
  EXPECT_FALSE(fs::exists(state_path(top())));
}

// ---- remove_binding_dir -------------------------------------------------------------------

TEST_F(BindingsTest, RemovalDeletesTheAgentFilesAndTheFolderOnce) {
  // Planted files include status.json and two .tmp files, all of which count as agent files and
  // are deleted before the folder.
  Identity who;
  plant(who);
  put(status_path(folder(who.id)), "{}");
  put(folder(who.id) / "state.tmp", "partial");
  put(folder(who.id) / "agent.tmp", "");

  auto removed = remove_binding_dir(state_dir(), who.id);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(folder(who.id)));

  // A second removal finds nothing and returns false instead of failing.
  auto again = remove_binding_dir(state_dir(), who.id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);

  // The id is checked before any filesystem access.
  auto bad = remove_binding_dir(state_dir(), "nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "not an agent id: nope");
}

TEST_F(BindingsTest, RemovalTouchesOnlyTheBindingsOwnFiles) {
  Identity who;
  plant(who);
  const fs::path dir = folder(who.id);
  put(dir / "notes.txt", "mine");
  // Only regular files are deleted. A folder or a symlink carrying an agent-file name is kept, and
  // a link's target is never touched.
  fs::create_directory(dir / "sub.tmp");  // a folder named like a temporary file
  const fs::path outside = top() / "outside.json";
  put(outside, "keep me");
  fs::create_symlink(outside, dir / "status.json");  // a link named like an agent file

  auto removed = remove_binding_dir(state_dir(), who.id);
  ASSERT_FALSE(removed);
  // notes.txt keeps the folder non-empty, so removing the folder fails. By then agent.key and
  // state.json are already gone, so removal is not all-or-nothing.
  EXPECT_EQ(removed.error().chain().front(), "remove " + dir.string());
  EXPECT_FALSE(fs::exists(agent_key_path(dir)));
  EXPECT_FALSE(fs::exists(state_path(dir)));
  EXPECT_EQ(contents(dir / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(dir / "sub.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "status.json"));
  EXPECT_EQ(contents(outside), "keep me");
}

TEST_F(BindingsTest, RemovalRefusesALinkNamedLikeABinding) {
  Identity who, target;
  plant(target);
  // The binding's path is a symlink to another binding. It is refused without following the link,
  // and the target binding stays intact.
  fs::create_directory_symlink(folder(target.id), folder(who.id));

  auto removed = remove_binding_dir(state_dir(), who.id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(), folder(who.id).string() + " is not a binding folder");
  EXPECT_TRUE(fs::is_symlink(folder(who.id)));
  EXPECT_TRUE(fs::exists(agent_key_path(folder(target.id))));
  EXPECT_TRUE(fs::exists(state_path(folder(target.id))));

  // A plain file in its place is no binding folder either.
  Identity file;
  // A regular file at the binding's path is refused the same way and left in place.
  put(folder(file.id), "x");
  auto refused = remove_binding_dir(state_dir(), file.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), folder(file.id).string() + " is not a binding folder");
  EXPECT_TRUE(fs::is_regular_file(folder(file.id)));
}

// A binding removed on purpose stays removed: late writes of its files fail and do not bring
// the folder back; only the enrolment's `ensure_binding_dir` makes it again.
TEST_F(BindingsTest, WritesDoNotBringARemovedBindingBack) {
  Identity who;
  auto dir = binding_dir(state_dir(), who.id);
  ASSERT_TRUE(dir);
  // The folder is made the way enrolment makes it, before any file write.
  ASSERT_TRUE(ensure_binding_dir(state_dir(), dir->path));
  ASSERT_TRUE(write_state(dir->path, state_of(who.id)));
  Status status;
  status.state = "connected";
  status.portal = "https://portal.example.net";
  status.version = std::string(kAgentVersion);
  ASSERT_TRUE(write_status(dir->path, status));
  put(agent_key_path(dir->path), who.seed_bytes());

  auto removed = remove_binding_dir(state_dir(), who.id);
  ASSERT_TRUE(removed) << removed.error().display();
  ASSERT_TRUE(*removed);

  // Writers do not create missing parent folders. The write fails with NotFound, and the folder
  // stays gone.
  auto status_write = write_status(dir->path, status);
  ASSERT_FALSE(status_write);
  EXPECT_EQ(status_write.error().chain().front(), "write status.json");
  EXPECT_EQ(status_write.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir->path));

  auto state_write = write_state(dir->path, state_of(who.id));
  ASSERT_FALSE(state_write);
  EXPECT_EQ(state_write.error().chain().front(), "write state.json");
  EXPECT_EQ(state_write.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir->path));

  // The same holds when the whole links folder is gone.
  fs::remove_all(links_path(top()));
  // With the links folder itself removed, the write still fails and does not recreate it.
  EXPECT_FALSE(write_status(dir->path, status));
  EXPECT_FALSE(fs::exists(links_path(top())));

  // The removed binding leaves nothing for load_bindings to find.
  auto loaded = load_bindings(state_dir());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
}

}  // namespace
}  // namespace wendrel
