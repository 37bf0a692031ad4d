/*
 * Tests how signing keys are chosen for an enrolment. Each test plants bindings in a temporary
 * state folder, one folder per agent id. `candidate_keys` loads them, then offers their keys in
 * links-folder order and a fresh key after them, and each `next_candidate` moves on until a
 * TooManyLinks error ends the walk. The cases check how the binding limit, a forced enrolment and
 * a chosen database narrow what is offered, and that an unreadable links folder gives an ordinary
 * error. They also check which portal answers `is_retry_code` accepts.
 */
#include "control/candidate_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/enroll_error.hpp"
#include "runtime/binding_files.hpp"
#include "runtime/run.hpp"
#include "support/hex.hpp"
#include "tests/platform/temp_dir.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

static_assert(kBindingLimit == kMaxBindings, "an enrolment makes no binding the runner ignores");

// The agent id is the hex of the public key, so a key offered later can be matched to the binding
// folder it came from.
std::string id_of(const SigningKeyPair& key) {
  return to_hex(key.public_key());
}

class CandidateKeysTest : public ::testing::Test {
 protected:
  StateDir state_dir() const { return {temp_.path(), false}; }

  // A usable binding of `database`; returns its agent id.
  std::string plant(std::uint64_t database) {
    const SigningKeyPair key = SigningKeyPair::generate();
    const std::string id = id_of(key);
    const fs::path dir = links_path(temp_.path()) / id;
    fs::create_directories(dir);
    // The seed goes into the file as raw bytes, one char per byte.
    testing::write_text(agent_key_path(dir),
                        std::string(key.seed().span().begin(), key.seed().span().end()));
    State state;
    state.agent_id = id;
    state.database_id = database;
    state.name = "pc-" + std::to_string(database);
    state.mode = "self";
    state.portal_url = "https://portal.example.net";
    testing::write_text(state_path(dir), *state_json(state));
    return id;
  }

  // Agent ids of bindings in databases 1, 2, ..., `count`, in links-folder order.
  std::vector<std::string> plant_many(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t i = 1; i <= count; ++i)
      ids.push_back(plant(i));
    // Links-folder order is expected to be the sorted order of the folder names, which are these
    // ids.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The agent ids the keys offer one after the other until none is left; a fresh key shows as
  // "fresh". The last entry is "too many" when the end was `TooManyLinks`.
  static std::vector<std::string> offered(CandidateKeys& keys) {
    std::vector<std::string> ids;
    for (;;) {
      // A successful `next_candidate` must leave a current key, so an empty one outside the error
      // path fails here and ends the walk.
      EXPECT_TRUE(keys.current.has_value());
      if (!keys.current) return ids;
      // A key from a loaded binding shows as its id; a generated one has no binding to name.
      ids.push_back(keys.from_queue ? id_of(*keys.current) : "fresh");
      auto next = next_candidate(keys);
      if (!next) {
        const auto e = enroll_error_of(next.error());
        // The walk may only end with TooManyLinks, and that error must also clear `current`.
        EXPECT_TRUE(e && e->kind == EnrollError::Kind::TooManyLinks) << next.error().display();
        EXPECT_FALSE(keys.current.has_value());
        ids.push_back("too many");
        return ids;
      }
    }
  }

  testing::TempDir temp_;
};

TEST_F(CandidateKeysTest, WithoutBindingsOneFreshKeyIsOffered) {
  auto keys = candidate_keys(state_dir(), false, std::nullopt);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->loaded, 0u);
  EXPECT_TRUE(keys->queue.empty());
  ASSERT_TRUE(keys->current);
  EXPECT_FALSE(keys->from_queue);
  // With no bindings there is room for one new binding: a fresh key, and asking again gives the
  // limit error.
  EXPECT_EQ(offered(*keys), (std::vector<std::string>{"fresh", "too many"}));
}

TEST_F(CandidateKeysTest, ExistingKeysComeFirstInLinksFolderOrder) {
  const auto ids = plant_many(2);
  auto keys = candidate_keys(state_dir(), false, std::nullopt);
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(keys->loaded, 2u);
  ASSERT_EQ(keys->existing.size(), 2u);
  EXPECT_EQ(id_of(keys->existing[0].key), ids[0]);
  EXPECT_EQ(offered(*keys), (std::vector<std::string>{ids[0], ids[1], "fresh", "too many"}));
}

// Each call generates its own fresh key, so two candidate sets never share one.
TEST_F(CandidateKeysTest, TwoFreshKeysDiffer) {
  auto first = candidate_keys(state_dir(), false, std::nullopt);
  auto second = candidate_keys(state_dir(), false, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(id_of(*first->current), id_of(*second->current));
}

// How many bindings exist, whether the enrolment is forced and for which database, and the keys
// offered then: "q0".."q7" stand for the queued keys of the bindings in links-folder order.
struct LimitCase {
  const char* what;
  std::size_t bindings;
  bool force;
  std::optional<std::uint64_t> database;  // the bindings are in databases 1 to `bindings`
  std::vector<std::string> expected;      // empty: TooManyLinks at the start
};

TEST_F(CandidateKeysTest, TheBindingLimitAllowsAFreshKeyOnlyWhereItFits) {
  // At 8 bindings no fresh key is offered unless a database is chosen that already holds a
  // binding. Forcing skips the existing keys but still needs room. Choosing a database queues only
  // that database's binding, so 8 bindings with none in database 42 fail at once.
  const std::vector<LimitCase> cases = {
      {"7 bindings leave room",
       7,
       false,
       std::nullopt,
       {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "fresh", "too many"}},
      {"8 bindings: only their keys",
       8,
       false,
       std::nullopt,
       {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7", "too many"}},
      {"force with 3 bindings", 3, true, std::nullopt, {"fresh", "too many"}},
      {"force with 8 bindings", 8, true, std::nullopt, {}},
      {"8 bindings, one in the database", 8, false, 3, {"q@3", "fresh", "too many"}},
      {"8 bindings, none in the database", 8, false, 42, {}},
      {"7 bindings, none in the database", 7, false, 42, {"fresh", "too many"}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty links folder so that the previous case's bindings do not
    // count.
    fs::remove_all(links_path(temp_.path()));
    std::vector<std::string> ids;
    // Slot 0 stays unused, so `by_database[i]` is the id planted in database i.
    std::vector<std::string> by_database(c.bindings + 1);
    for (std::size_t i = 1; i <= c.bindings; ++i) {
      by_database[i] = plant(i);
      ids.push_back(by_database[i]);
    }
    std::sort(ids.begin(), ids.end());

    auto keys = candidate_keys(state_dir(), c.force, c.database);
    if (c.expected.empty()) {
      ASSERT_FALSE(keys);
      const auto e = enroll_error_of(keys.error());
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, EnrollError::Kind::TooManyLinks);
      EXPECT_EQ(keys.error().display(),
                "this computer is already linked to 8 databases; remove one of them first");
      continue;
    }
    ASSERT_TRUE(keys) << keys.error().display();
    EXPECT_EQ(keys->loaded, c.bindings);
    // Forcing still counts the bindings in `loaded`, but it keeps none of them as existing keys.
    EXPECT_EQ(keys->existing.empty(), c.force);
    std::vector<std::string> expected;
    for (const std::string& name : c.expected) {
      // "q@" must be tested before "q": "q@3" also starts with "q", and `stoul("@3")` would throw.
      if (name.starts_with("q@")) {
        expected.push_back(by_database[std::stoul(name.substr(2))]);
      } else if (name.starts_with("q")) {
        expected.push_back(ids[std::stoul(name.substr(1))]);
      } else {
        expected.push_back(name);
      }
    }
    EXPECT_EQ(offered(*keys), expected);
  }
}

TEST_F(CandidateKeysTest, ChoosingADatabaseQueuesOnlyItsKeysAndDropsTheOfferedOne) {
  // Two bindings in database 7 and one in database 9; choosing 7 must leave out the key from
  // database 9 and keep the two sevens, sorted.
  const std::string in_seven_a = plant(7);
  plant(9);
  const std::string in_seven_b = plant(7);
  std::vector<std::string> sevens = {in_seven_a, in_seven_b};
  std::sort(sevens.begin(), sevens.end());

  auto keys = candidate_keys(state_dir(), false, std::nullopt);
  ASSERT_TRUE(keys) << keys.error().display();
  ASSERT_TRUE(set_candidate_database(*keys, 7));
  EXPECT_EQ(offered(*keys), (std::vector<std::string>{sevens[0], sevens[1], "fresh", "too many"}));

  // A fresh key offered before the choice is not kept either.
  auto forced = candidate_keys(state_dir(), true, std::nullopt);
  ASSERT_TRUE(forced) << forced.error().display();
  const std::string before = id_of(*forced->current);
  ASSERT_TRUE(set_candidate_database(*forced, 9));
  ASSERT_TRUE(forced->current);
  EXPECT_FALSE(forced->from_queue);
  // Choosing a database replaces the forced fresh key with a newly generated one.
  EXPECT_NE(id_of(*forced->current), before);
  EXPECT_EQ(offered(*forced), (std::vector<std::string>{"fresh", "too many"}));
}

TEST_F(CandidateKeysTest, UnreadableLinksFolderEndsBeforeAnyKey) {
  fs::create_directories(temp_.path());
  // A plain file stands where the links folder belongs, so listing it fails.
  testing::write_text(links_path(temp_.path()), "not a folder");
  auto keys = candidate_keys(state_dir(), false, std::nullopt);
  ASSERT_FALSE(keys);
  // The failure carries no EnrollError, so it cannot be mistaken for TooManyLinks. Its own message
  // is the context of the step that failed.
  EXPECT_FALSE(enroll_error_of(keys.error()));
  EXPECT_EQ(keys.error().message(), "read the links folder");
}

TEST(IsRetryCode, OnlyRevokedAndConflictMoveToTheNextKey) {
  const struct {
    const char* body;
    bool retry;
  } cases[] = {
      {R"({"error":"agent_revoked"})", true},
      {R"({"error":"conflict","message":"enrolled elsewhere"})", true},
      {R"({"error":"invalid_code"})", false},
      {R"({"error":"Conflict"})", false},
      {R"({"error":" conflict"})", false},
      {R"({"error":""})", false},
      {R"({"error":["conflict"]})", false},
      {R"({"message":"conflict"})", false},
      {R"(["conflict"])", false},
      {"null", false},
  };
  // Every case has status 409, so only the body decides. Only the exact lowercase strings
  // "agent_revoked" and "conflict" in a string-valued "error" field count.
  for (const auto& c : cases) {
    PortalAnswer answer;
    answer.status = 409;
    answer.body = Json::parse(c.body);
    EXPECT_EQ(is_retry_code(answer), c.retry) << c.body;
  }
}

}  // namespace
}  // namespace wendrel
