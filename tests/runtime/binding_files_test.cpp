/*
 * Tests the binding-folder layer: checking agent ids, building the links folder and file paths,
 * writing and reading state.json and status.json, reading agent.key, listing the links folder, and
 * creating binding folders. Helpers build records that must match the golden texts byte for byte,
 * and a binding folder made the way enrolment makes it. Writes therefore run binding_dir, then
 * ensure_binding_dir, then write_state or write_status. Failures are checked through their error
 * chains: the first entry names the file action or context, and the second holds the underlying
 * cause.
 */
#include "runtime/binding_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "support/hex.hpp"
#include "tests/runtime/file_warnings.hpp"
#include "tests/testing/temp_dir.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A valid id of 64 lower-case hex digits. kIdB is also valid and sorts after it, which lets the
// listing test check order independently of creation order.
const std::string kIdA(64, 'a');
const std::string kIdB = std::string(63, 'b') + "0";
// The agent id written into every golden file, so golden records and texts agree on it.
const std::string kGoldenId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using testing::TempDir;

// Writes the bytes exactly as given, so tests can plant hand-made or deliberately broken file
// contents.
void put(const fs::path& path, std::string_view bytes) {
  testing::write_text(path, std::string(bytes));
}

std::string contents(const fs::path& path) {
  return testing::read_text(path);
}

// The check streams the path, so a missing golden file is named in the failure rather than showing
// up only as a mismatched comparison.
std::string golden(std::string_view name) {
  const fs::path path = fs::path(WENDREL_GOLDEN_DIR) / name;
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  return contents(path);
}

// The records the golden files hold.
State golden_state() {
  // database_id is the largest 64-bit value, so the writer must print all twenty digits. The name
  // carries a double quote, a slash and a backslash that JSON text must escape.
  State state;
  state.agent_id = kGoldenId;
  state.database_id = 18446744073709551615u;
  state.name = "B\xc3\xbcro \"Nord\" / PC\\1";
  state.mode = "gateway";
  state.allow = {"10.0.0.0/24:22/tcp", "192.168.1.5:80-443/*"};
  // The second key has an empty kid and upper-case hex. A round trip shows both are kept exactly
  // as given.
  state.signing_keys = {
      {"k-2024", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"", "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"}};
  // The trailing slash stays on this URL, while portal_url has none, so neither form is
  // normalised.
  state.relay_urls = {"https://relay.example.net/"};
  state.portal_url = "https://portal.example.net";
  // The literal is split so the hex escape ending the first part cannot absorb the following 'd',
  // which is itself a hex digit. The label holds a tab, a control byte and a newline that the
  // writer must escape.
  state.database_label = std::string(
      "Lager\tS\xc3\xbc"
      "d\x01\n\xe2\x9c\x93");
  return state;
}

State minimal_state() {
  // Leaves the name and every list empty and sets no label, which produces the golden form where
  // database_label is omitted.
  State state;
  state.agent_id = kGoldenId;
  state.database_id = 0;
  state.mode = "self";
  state.portal_url = "https://portal.example.net";
  return state;
}

Status golden_status() {
  // Fills every optional member, including two tunnels, one of them with an empty first field.
  Status status;
  status.state = "connected";
  status.agent_id = kGoldenId;
  status.name = "ws-01";
  status.mode = "gateway";
  status.portal = "https://portal.example.net";
  status.last_heartbeat = "2024-02-29T00:00:00Z";
  status.version = "0.1.21";
  status.active_tunnels = {{"anna@example.net", "10.0.0.5:22", "2023-11-14T22:13:20Z"},
                           {"", "db.internal:5432", "2024-02-29T00:00:00Z"}};
  status.database_id = 42;
  status.database_label = "Z\xc3\xbcrich/Ost";
  status.relay = "https://relay.example.net";
  return status;
}

Status empty_status() {
  // Sets only the members status.json requires: state, portal and version. Every optional member
  // stays absent.
  Status status;
  status.state = "not-enrolled";
  status.portal = "https://portal.example.net";
  status.version = "0.1.21";
  return status;
}

// A binding folder that exists, as an enrolment leaves it.
StateDir made_binding(const fs::path& state_folder, const std::string& id) {
  // The in_service flag is false here. Creation goes through ensure_binding_dir because later
  // writes do not create missing folders.
  const StateDir state_dir{state_folder, false};
  auto dir = binding_dir(state_dir, id);
  EXPECT_TRUE(dir) << dir.error().display();
  auto made = ensure_binding_dir(state_dir, dir->path);
  EXPECT_TRUE(made) << made.error().display();
  return *dir;
}

TEST(AgentId, AcceptsOnlySixtyFourLowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool expected;
  };
  // Each rejected case breaks exactly one rule: case, length of 63 or 65, a non-hex letter,
  // trailing white space, or empty text.
  const Case cases[] = {
      {kIdA, true},
      {kGoldenId, true},
      {std::string(63, 'a') + "A", false},  // one upper-case letter
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_agent_id(c.text), c.expected) << c.text;
}

// The returned folder is state/links/<id>, and the StateDir's in_service flag is copied onto it
// unchanged.
TEST(BindingDir, JoinsLinksAndIdAndKeepsTheServiceFlag) {
  const StateDir state_dir{"/srv/state", true};
  auto dir = binding_dir(state_dir, kIdA);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(dir->path, fs::path("/srv/state") / "links" / kIdA);
  EXPECT_TRUE(dir->in_service);

  const std::string upper = std::string(63, 'a') + "A";
  auto refused = binding_dir(state_dir, upper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "not an agent id: " + upper);
  // A path-like name fails the same id check, so a join with links can never step outside it.
  EXPECT_EQ(binding_dir(state_dir, "../x").error().display(), "not an agent id: ../x");
}

TEST(BindingFiles, PathsOfTheFolderAndItsFiles) {
  EXPECT_EQ(links_path("/s"), fs::path("/s/links"));
  EXPECT_EQ(agent_key_path("/s/b"), fs::path("/s/b/agent.key"));
  EXPECT_EQ(state_path("/s/b"), fs::path("/s/b/state.json"));
  EXPECT_EQ(status_path("/s/b"), fs::path("/s/b/status.json"));
}

TEST(AgentStateNames, InTheWindowsOrder) {
  EXPECT_EQ(agent_state_name(AgentState::Connected), "connected");
  EXPECT_EQ(agent_state_name(AgentState::Connecting), "connecting");
  EXPECT_EQ(agent_state_name(AgentState::Offline), "offline");
  EXPECT_EQ(agent_state_name(AgentState::NotEnrolled), "not-enrolled");
  EXPECT_EQ(agent_state_name(AgentState::Revoked), "revoked");
}

// A name qualifies if it is one of the three exact lower-case file names, or ends in ".tmp" (even
// ".tmp" alone). Matching is case-sensitive, and ".tmp" must be the final suffix.
TEST(AgentFile, NamesABindingFolderMayHold) {
  for (const char* name : {"agent.key", "state.json", "status.json", "state.tmp", "agent.tmp",
                           "status.tmp", "anything.tmp", ".tmp"}) {
    EXPECT_TRUE(is_agent_file(name)) << name;
  }
  for (const char* name : {"state.json.bak", "AGENT.KEY", "STATE.JSON", "STATUS.JSON", "state.TMP",
                           "notes.txt", "tmp", "state.tmp.x", ""}) {
    EXPECT_FALSE(is_agent_file(name)) << name;
  }
}

// ---- JSON text ------------------------------------------------------------------------------

struct GoldenCase {
  // is_state chooses which record is checked and which writer and parser are used. The other
  // record stays default-constructed.
  const char* file;
  bool is_state;
  State state;
  Status status;
};

// Checks both directions: each writer gives the golden bytes, and each parser turns those bytes
// back into an equal record.
TEST(BindingJson, WritesTheGoldenTextsByteForByte) {
  const GoldenCase cases[] = {
      {"state.json", true, golden_state(), {}},
      {"state-minimal.json", true, minimal_state(), {}},
      {"status.json", false, {}, golden_status()},
      {"status-empty.json", false, {}, empty_status()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string expected = golden(c.file);
    // Both writers return a result that can carry an error, because text that is not UTF-8 is
    // refused.
    auto text = c.is_state ? state_json(c.state) : status_json(c.status);
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text, expected);

    // Reading the golden text gives the record back.
    if (c.is_state) {
      auto read = parse_state(expected);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, c.state);
    } else {
      auto read = parse_status(expected);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, c.status);
    }
  }
}

// The file writers must store exactly the text the JSON writers produce, so the same golden files
// serve both tests.
TEST(BindingJson, FilesOnDiskHoldTheGoldenTexts) {
  TempDir temp;
  const StateDir dir = made_binding(temp.path(), kGoldenId);
  ASSERT_TRUE(write_state(dir.path, golden_state()));
  ASSERT_TRUE(write_status(dir.path, golden_status()));
  EXPECT_EQ(contents(state_path(dir.path)), golden("state.json"));
  EXPECT_EQ(contents(status_path(dir.path)), golden("status.json"));

  // The read result nests two layers: the outer one reports failure and the inner optional is
  // empty when the file is missing. Both checks are needed before the double dereference.
  auto state = read_state(dir.path);
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(*state);
  EXPECT_EQ(**state, golden_state());
  auto status = read_status(dir.path);
  ASSERT_TRUE(status) << status.error().display();
  ASSERT_TRUE(*status);
  EXPECT_EQ(**status, golden_status());
}

TEST(BindingJson, TextThatIsNotUtf8IsNotWritten) {
  State state = minimal_state();
  // A lone 0xff byte is never valid UTF-8.
  state.name = "\xff";
  EXPECT_FALSE(state_json(state));
  TempDir temp;
  const StateDir dir = made_binding(temp.path(), kIdA);
  // The serialising error is wrapped under "write state.json", and no partial state.json is left
  // behind.
  auto written = write_state(dir.path, state);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain().front(), "write state.json");
  EXPECT_FALSE(fs::exists(state_path(dir.path)));
}

// ---- N --------------------------------------------------------------------------------------

// `state.json` with `database_id` as given (raw JSON text).
std::string state_with_database_id(std::string_view id_json) {
  // Builds an otherwise valid state.json with the raw JSON text spliced in as database_id, so only
  // that value varies between cases.
  return R"({"agent_id":")" + kIdA + R"(","database_id":)" + std::string(id_json) +
         R"(,"name":"n","mode":"self","allow":[],"signing_keys":[],"relay_urls":[],)"
         R"("portal_url":"https://p"})";
}

// database_id can be a non-negative JSON integer or a string of decimal digits. In the string
// form, surrounding white space is trimmed, a single leading '+' is allowed, and leading zeros are
// dropped: "007" becomes 7.
TEST(DatabaseIdN, ReadsNumbersAndDecimalTexts) {
  struct Case {
    const char* json;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"0", 0},
      {"-0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {R"("42")", 42},
      {R"(" 42 ")", 42},
      {R"("+42")", 42},
      {R"(" +42\t\n")", 42},
      {R"("\u00a042\u3000")", 42},  // white space beyond ASCII
      {R"("007")", 7},
      {R"("18446744073709551615")", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    auto state = parse_state(state_with_database_id(c.json));
    ASSERT_TRUE(state) << c.json << ": " << state.error().display();
    EXPECT_EQ(state->database_id, c.expected) << c.json;
  }
}

// Every JSON value that is not a whole non-negative integer in range, or a string, gets one
// generic message. That includes integral values written with a fraction or an exponent. Strings
// fail with the integer parser's own message instead.
TEST(DatabaseIdN, RefusesOtherValuesWithTheirMessages) {
  // The wording follows the untagged-enum deserialiser the reader uses, so these texts reach users
  // as written.
  const std::string not_n = "data did not match any variant of untagged enum N";
  struct Case {
    const char* json;
    std::string message;
  };
  const Case cases[] = {
      {"-1", not_n},
      {"42.0", not_n},
      {"4.2e1", not_n},
      {"18446744073709551616", not_n},  // beyond 64 bits
      {"null", not_n},
      {"true", not_n},
      {"[42]", not_n},
      {R"({"n":42})", not_n},
      {R"("-1")", "invalid digit found in string"},
      {R"("4 2")", "invalid digit found in string"},
      {R"("forty")", "invalid digit found in string"},
      {R"("+")", "invalid digit found in string"},
      {R"("++1")", "invalid digit found in string"},
      {R"("0x2a")", "invalid digit found in string"},
      {R"("")", "cannot parse integer from empty string"},
      {R"("   ")", "cannot parse integer from empty string"},
      {R"("18446744073709551616")", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto state = parse_state(state_with_database_id(c.json));
    ASSERT_FALSE(state) << c.json;
    EXPECT_EQ(state.error().display(), c.message) << c.json;
  }

  // Through the file, the reader's message stands under the file's context.
  TempDir temp;
  // Only "true" is tried through the file, since every non-string case shares the same generic
  // cause.
  put(state_path(temp.path()), state_with_database_id("true"));
  auto read = read_state(temp.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "state.json is malformed: " + not_n);
}

// ---- reading state.json and status.json --------------------------------------------------------

TEST(ReadState, OptionalLabelAndUnknownMembers) {
  // The reader ignores unknown members (even nested ones) and member order. It does not check mode
  // against known names or signing-key hex for validity.
  TempDir temp;
  // No label, an unknown member, members in another order.
  put(state_path(temp.path()),
      R"({"portal_url":"https://p","extra":{"deep":[1,2]},"agent_id":")" + kIdA +
          R"(","database_id":"7","name":"n","mode":"whatever","allow":["a"],)"
          R"("signing_keys":[{"public_key_hex":"zz","kid":"k","more":1}],"relay_urls":[]})");
  auto state = read_state(temp.path());
  ASSERT_TRUE(state) << state.error().display();
  ASSERT_TRUE(*state);
  EXPECT_EQ((*state)->database_id, 7u);
  EXPECT_EQ((*state)->mode, "whatever");
  EXPECT_FALSE((*state)->database_label);
  // A SigningKey is written as {kid, public_key_hex}, the reverse of the JSON member order planted
  // above.
  EXPECT_EQ((*state)->signing_keys, (std::vector<SigningKey>{{"k", "zz"}}));

  // Written back: eight members, no label key, the unknown member gone.
  auto text = state_json(**state);
  ASSERT_TRUE(text);
  auto written = parse_json(*text);
  ASSERT_TRUE(written);
  // The eight members are exactly the required ones. The missing label is omitted rather than
  // written as null, and unknown input members are not kept.
  EXPECT_EQ(written->size(), 8u);
  EXPECT_FALSE(written->contains("database_label"));
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("extra")));

  // A null label is absent too.
  put(state_path(temp.path()), state_with_database_id("1").insert(1, R"("database_label":null,)"));
  auto with_null = read_state(temp.path());
  ASSERT_TRUE(with_null) << with_null.error().display();
  EXPECT_FALSE((*with_null)->database_label);
}

// A missing file is a success with an empty optional for both records, so callers can tell "not
// there yet" from a failure.
TEST(ReadState, MissingFileIsNoneAndOtherFailuresAreErrors) {
  TempDir temp;
  auto none = read_state(temp.path());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);
  auto no_status = read_status(temp.path());
  ASSERT_TRUE(no_status);
  EXPECT_FALSE(*no_status);

  // A folder where the file should be cannot be read.
  fs::create_directory(state_path(temp.path()));
  auto folder = read_state(temp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().chain().front(), "read state.json");
  // The chain holds the action and the filesystem cause, and nothing more.
  EXPECT_EQ(folder.error().chain().size(), 2u);

  // Not UTF-8 is a read failure, not a malformed record.
  TempDir other;
  // The bad byte sits inside a JSON string. It still fails at the read stage, before any parsing.
  put(status_path(other.path()), "{\"state\":\"\xff\"}");
  auto bad = read_status(other.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().front(), "read status.json");
}

// Each required member is removed in turn and must be reported by name. The other cases cover
// wrong types, null lists, duplicate keys, trailing text, two concatenated objects, the positional
// array form, empty text and null.
TEST(ReadState, MalformedTexts) {
  const std::string good = state_with_database_id("1");
  const char* required[] = {"agent_id", "database_id",  "name",       "mode",
                            "allow",    "signing_keys", "relay_urls", "portal_url"};
  // Uses the JSON library itself to drop one member, so the rest of the text stays valid.
  auto without = [&](std::string_view field) {
    auto json = Json::parse(good);
    json.erase(std::string(field));
    return json.dump();
  };
  std::vector<std::pair<std::string, std::string>> cases;  // text, expected cause
  for (const char* field : required) {
    cases.emplace_back(without(field), "missing field `" + std::string(field) + "`");
  }
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    // The replaced fragment must occur in good, because the result of find is used without a
    // check.
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  cases.emplace_back(replaced(R"("allow":[])", R"("allow":[1])"), "");
  cases.emplace_back(replaced(R"("allow":[])", R"("allow":null)"), "");
  cases.emplace_back(replaced(R"("allow":[])", R"("allow":"a")"), "");
  cases.emplace_back(replaced(R"("signing_keys":[])", R"("signing_keys":[{"kid":"k"}])"),
                     "missing field `public_key_hex`");
  cases.emplace_back(replaced(R"("signing_keys":[])", R"("signing_keys":[["k","h"]])"), "");
  cases.emplace_back(replaced(R"("name":"n")", R"("name":5)"), "");
  // A duplicate key is refused rather than letting one of the values win.
  cases.emplace_back(replaced(R"("name":"n")", R"("name":"n","name":"m")"), "");
  cases.emplace_back(good + " x", "");
  cases.emplace_back(good + good, "");
  cases.emplace_back("[\"" + kIdA + "\",1,\"n\",\"self\",[],[],[],\"https://p\"]", "");
  cases.emplace_back("", "");
  cases.emplace_back("null", "");

  TempDir temp;
  for (const auto& [text, cause] : cases) {
    put(state_path(temp.path()), text);
    auto state = read_state(temp.path());
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error().chain().front(), "state.json is malformed") << text;
    ASSERT_EQ(state.error().chain().size(), 2u) << text;
    // An empty cause means the parser's wording is not pinned down; only the context and the chain
    // length are checked.
    if (!cause.empty()) {
      EXPECT_EQ(state.error().chain()[1], cause) << text;
    }
  }
  // Trailing white space is fine.
  put(state_path(temp.path()), good + " \n\t");
  EXPECT_TRUE(read_state(temp.path()));
}

TEST(ReadStatus, OptionalMembersAndStrictTunnels) {
  // Only state, portal, version and active_tunnels are required. The state text is not checked
  // against the agent state names.
  const std::string minimal =
      R"({"state":"anything","portal":"p","version":"v","active_tunnels":[]})";
  auto status = parse_status(minimal);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->state, "anything");
  EXPECT_FALSE(status->agent_id || status->name || status->mode || status->last_heartbeat ||
               status->database_id || status->database_label || status->relay);
  EXPECT_TRUE(status->active_tunnels.empty());

  // Every optional member may be an explicit null, which reads the same as an absent member.
  auto nulls = parse_status(
      R"({"state":"s","agent_id":null,"name":null,"mode":null,"portal":"p","last_heartbeat":null,)"
      R"("version":"v","active_tunnels":[],"database_id":null,"database_label":null,"relay":null})");
  ASSERT_TRUE(nulls) << nulls.error().display();
  EXPECT_FALSE(nulls->database_id);

  struct Case {
    std::string text;
    const char* why;
  };
  // Unlike state.json, status.json takes database_id only as a JSON number, never as text.
  // active_tunnels must be present and not null, even though an empty list is fine. Each tunnel
  // needs all three members.
  const Case malformed[] = {
      {R"({"state":"s","portal":"p","version":"v"})", "no active_tunnels"},
      {R"({"state":"s","portal":"p","version":"v","active_tunnels":null})", "null tunnels"},
      {R"({"state":"s","portal":"p","version":"v","active_tunnels":[],"database_id":"42"})",
       "database_id as text"},
      {R"({"state":"s","portal":"p","version":"v","active_tunnels":[],"database_id":-1})",
       "negative database_id"},
      {R"({"state":"s","portal":"p","version":"v","active_tunnels":[{"user":"u","target":"t"}]})",
       "tunnel without since"},
      {R"({"portal":"p","version":"v","active_tunnels":[]})", "no state"},
      {R"({"state":"s","version":"v","active_tunnels":[]})", "no portal"},
      {R"({"state":"s","portal":"p","active_tunnels":[]})", "no version"},
      {R"({"state":"s","portal":"p","version":"v","active_tunnels":[],"relay":1})", "relay 1"},
  };
  TempDir temp;
  for (const auto& c : malformed) {
    put(status_path(temp.path()), c.text);
    auto read = read_status(temp.path());
    ASSERT_FALSE(read) << c.why;
    EXPECT_EQ(read.error().chain().front(), "status.json is malformed") << c.why;
  }
}

// ---- agent.key ------------------------------------------------------------------------------

TEST(ReadAgentKey, ExactlyThirtyTwoBytes) {
  // A missing agent.key reads as an empty optional, not as an error.
  TempDir temp;
  auto none = read_agent_key(temp.path());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  // Only exactly 32 bytes is accepted, and every other length gives the same message, including
  // double length.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    put(agent_key_path(temp.path()), std::string(size, '\x07'));
    auto key = read_agent_key(temp.path());
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().display(), "agent.key is not a 32-byte seed") << size;
  }

  std::array<std::uint8_t, 32> seed{};
  random_bytes(seed);
  put(agent_key_path(temp.path()), std::string(seed.begin(), seed.end()));
  auto key = read_agent_key(temp.path());
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_TRUE(*key);
  // The file is the raw seed: the key read back gives the same public key as a key pair built
  // directly from those bytes.
  EXPECT_EQ((*key)->public_key(), SigningKeyPair(seed).public_key());

  fs::remove(agent_key_path(temp.path()));
  // A folder under the key's name gives a read failure, not the size error.
  fs::create_directory(agent_key_path(temp.path()));
  auto unreadable = read_agent_key(temp.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().chain().front(), "read agent.key");
}

// ---- the links folder -----------------------------------------------------------------------

TEST(ReadLinksFolder, OnlyRealFoldersNamedByAnAgentIdInOrder) {
  // Lists only real folders whose name is a valid agent id, sorted by name, and warns once for
  // every other entry.
  TempDir temp;
  const StateDir state_dir{temp.path(), true};
  const fs::path links = links_path(temp.path());

  {
    // A missing links folder yields an empty list without warnings.
    log::Capture capture;
    auto missing = read_links_folder(state_dir);
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_TRUE(missing->empty());
    EXPECT_TRUE(capture.texts().empty());
  }

  // kIdB is created first, so the expected order below comes from sorting, not from creation
  // order.
  fs::create_directories(links / kIdB);
  fs::create_directories(links / kIdA);
  const std::string upper = std::string(63, 'c') + "C";
  const std::string link_name(64, 'd');
  fs::create_directory(links / upper);
  fs::create_directory(links / "notes");
  put(links / std::string(64, 'e'), "a file named like an agent id");
  // The symlink points at a valid binding and has a valid id as its name. It is still skipped with
  // a warning, so links are never followed.
  fs::create_directory_symlink(links / kIdA, links / link_name);

  log::Capture capture;
  auto found = read_links_folder(state_dir);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].path, links / kIdA);
  EXPECT_EQ((*found)[1].path, links / kIdB);
  // Each listed folder inherits in_service from the StateDir that was passed in.
  EXPECT_TRUE((*found)[0].in_service && (*found)[1].in_service);

  // Warnings are sorted because directory iteration order is unspecified. Each warning carries the
  // entry's full path.
  const std::vector<std::string> warnings = test::sorted_file_warnings(capture);
  std::vector<std::string> expected;
  for (const std::string& name : {upper, link_name, std::string("notes"), std::string(64, 'e')}) {
    expected.push_back("not a binding folder; ignored entry=" + (links / name).string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warnings, expected);
}

TEST(ReadLinksFolder, UnreadableLinksFolderIsAnError) {
  TempDir temp;
  // A plain file where the links folder belongs makes the listing fail rather than return an empty
  // list.
  put(links_path(temp.path()), "not a folder");
  auto found = read_links_folder(StateDir{temp.path(), false});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().chain().front(), "read the links folder");
}

// ---- folders --------------------------------------------------------------------------------

TEST(EnsureBindingDir, CreatesTheWholeChainAndKeepsWhatExists) {
  TempDir temp;
  // The state folder does not exist yet, so the call must create the state, links and binding
  // folders in turn.
  const StateDir state_dir{temp.path() / "state", false};
  auto dir = binding_dir(state_dir, kIdA);
  ASSERT_TRUE(dir);
  ASSERT_TRUE(ensure_binding_dir(state_dir, dir->path));
  EXPECT_TRUE(fs::is_directory(dir->path));

  put(state_path(dir->path), "kept");
  // A second call succeeds and leaves files already in the folder untouched.
  ASSERT_TRUE(ensure_binding_dir(state_dir, dir->path));
  EXPECT_EQ(contents(state_path(dir->path)), "kept");

  // A file in the way stops the chain with the folder creation's error.
  const StateDir blocked{temp.path() / "blocked", false};
  put(blocked.path, "a file");
  auto refused = ensure_binding_dir(blocked, links_path(blocked.path) / kIdA);
  ASSERT_FALSE(refused);
  // The chain begins at the first level that cannot be created, here the state folder, which is
  // blocked by a file.
  EXPECT_EQ(refused.error().chain().front(), "create " + blocked.path.string());
}

}  // namespace
}  // namespace wendrel
