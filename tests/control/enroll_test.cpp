/*
 * Tests enrolling this computer with a portal: the enrolment error's texts and reply codes and how
 * it survives being wrapped in the general error, and how refusals and enrolment replies are read
 * from the portal's JSON. It also covers white-space trimming, finish_enrolment writing, replacing
 * or refusing bindings in the links folder, enroll_with_code against an in-process dev portal, and
 * the dev portal's own codes and refusals. FinishTest plants bindings under a temporary state
 * folder and snapshots every file in it, so a refused step can be shown to have written nothing.
 * CodeEnrolTest derives from it and adds a test server whose enrolment route wraps the dev portal
 * and records each request; both, and the plain code test that uses a state folder, skip unless
 * the process runs elevated.
 */
#include "control/enroll.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity.hpp"
#include "platform/path_text.hpp"
#include "runtime/bindings.hpp"
#include "runtime/heartbeat.hpp"
#include "runtime/log.hpp"
#include "support/hex.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

// Host facts sent with every enrolment; its host name becomes the agent name when the code's order
// names none.
const HostFacts kHost{"office-pc", "linux", "0.1.21"};
// Written as portal_url into planted states and passed to finish_enrolment.
constexpr const char* kPortalUrl = "https://portal.example.net";

// The agent id of a key: its public key in hex, which DeviceFacts checks is equal to key_hex.
std::string id_of(const SigningKeyPair& key) {
  return to_hex(key.public_key());
}

// The seed's raw bytes as a string, the exact content that plant writes and that a finished
// enrolment must leave in agent.key.
std::string seed_text(const SigningKeyPair& key) {
  return {key.seed().span().begin(), key.seed().span().end()};
}

// ---- The enrolment failure ----------------------------------------------------------------------

TEST(EnrollError, TextsAndReplyCodes) {
  // Each case pairs an error with its text, reply code and reply message: a refusal reads "<step>
  // refused: message (code)", with only the code when the message is empty and only the message
  // when the code is empty, while the other kinds repeat their whole text as the message.
  const struct {
    EnrollError error;
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {EnrollError::already_enrolled("box", "ab12"),
       "this machine is already enrolled as \"box\" (ab12); use --force to enrol again",
       "already_enrolled",
       "this machine is already enrolled as \"box\" (ab12); use --force to enrol again"},
      {EnrollError::refused("invalid_code", "no such code", kDuringEnrolment),
       "enrolment refused: no such code (invalid_code)", "invalid_code", "no such code"},
      {EnrollError::refused("invalid_credentials", "", kDuringSignIn),
       "sign-in refused: invalid_credentials", "invalid_credentials", ""},
      {EnrollError::refused("", "the provider said no", kDuringLink),
       "link refused: the provider said no", "", "the provider said no"},
      {EnrollError::unreachable("Could not resolve host: portal.example.net"),
       "portal unreachable: Could not resolve host: portal.example.net", "unreachable",
       "portal unreachable: Could not resolve host: portal.example.net"},
      {EnrollError::second_factor_rejected(), "the two-factor code was not accepted",
       "invalid_two_factor_code", "the two-factor code was not accepted"},
      {EnrollError::no_database(), "this account has no database it may enrol agents into",
       "no_database", "this account has no database it may enrol agents into"},
      {EnrollError::cancelled(), "enrolment cancelled", "cancelled", "enrolment cancelled"},
      {EnrollError::declined(), "the administrator did not confirm the link; nothing was saved",
       "declined", "the administrator did not confirm the link; nothing was saved"},
      {EnrollError::too_many_links(),
       "this computer is already linked to 8 databases; remove one of them first", "too_many_links",
       "this computer is already linked to 8 databases; remove one of them first"},
      {EnrollError::sign_in_required(),
       "removing a link needs a sign-in of an owner or administrator of its database",
       "sign_in_required",
       "removing a link needs a sign-in of an owner or administrator of its database"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.reply_code(), c.code) << c.text;
    EXPECT_EQ(c.error.reply_message(), c.message) << c.text;

    // Carried inside the general error, also under contexts.
    const Error error = as_error(c.error);
    EXPECT_EQ(error.display(), c.text);
    // Only a cancelled enrolment maps to the general cancelled kind; every other kind maps to
    // Other.
    EXPECT_EQ(error.kind(), c.error.kind == EnrollError::Kind::Cancelled ? ErrorKind::Cancelled
                                                                         : ErrorKind::Other);
    // Each context is put in front, the last one added outermost, giving "enroll: link this
    // computer: " and then the original text, and the enrolment error can still be recovered from
    // the wrapped error.
    const Error wrapped = error.context("link this computer").context("enroll");
    EXPECT_EQ(wrapped.display(), std::string("enroll: link this computer: ") + c.text);
    EXPECT_EQ(enroll_error_of(wrapped), c.error);
  }
  // An error is not an enrolment error just because its text matches one, neither as its message
  // nor as a context.
  EXPECT_FALSE(enroll_error_of(Error("enrolment cancelled")));
  EXPECT_FALSE(enroll_error_of(Error("x").context("enrolment cancelled")));
}

// The code comes from "error" and the message from "message" only when they are non-empty strings;
// when neither is usable, both fall back to the status, so 502 gives "http_502" and "HTTP 502",
// while 403 with a numeric "error" keeps its message and an empty code.
TEST(PortalRefusal, CodeAndMessageFromTheAnswerElseTheStatus) {
  const struct {
    int status;
    const char* body;  // nullptr: not JSON
    const char* code;
    const char* message;
    const char* text;
  } cases[] = {
      {400, R"({"error":"invalid_code","message":"this code is not known"})", "invalid_code",
       "this code is not known", "enrolment refused: this code is not known (invalid_code)"},
      {401, R"({"error":"code_used"})", "code_used", "", "enrolment refused: code_used"},
      {403, R"({"message":"go away","error":7})", "", "go away", "enrolment refused: go away"},
      {502, nullptr, "http_502", "HTTP 502", "enrolment refused: HTTP 502 (http_502)"},
      {404, R"({"error":"","message":""})", "http_404", "HTTP 404",
       "enrolment refused: HTTP 404 (http_404)"},
      {500, R"({"message":{"text":"x"}})", "http_500", "HTTP 500",
       "enrolment refused: HTTP 500 (http_500)"},
      {409, R"(["conflict"])", "http_409", "HTTP 409", "enrolment refused: HTTP 409 (http_409)"},
  };
  for (const auto& c : cases) {
    PortalAnswer answer;
    answer.status = static_cast<std::uint16_t>(c.status);
    // A null body stands for an answer that was not JSON.
    answer.body = c.body ? Json::parse(c.body) : Json(nullptr);
    const EnrollError refusal = portal_refusal(answer, kDuringEnrolment);
    EXPECT_EQ(refusal.kind, EnrollError::Kind::Refused);
    EXPECT_EQ(refusal.code, c.code);
    EXPECT_EQ(refusal.message, c.message);
    EXPECT_EQ(refusal.during, "enrolment");
    EXPECT_EQ(refusal.text(), c.text);
  }

  // A removal refusal reads the same way, under the code "remove_forbidden" and the step
  // "removal".
  const EnrollError forbidden = remove_forbidden_error("you may not remove this agent");
  EXPECT_EQ(forbidden.reply_code(), "remove_forbidden");
  EXPECT_EQ(forbidden.reply_message(), "you may not remove this agent");
  EXPECT_EQ(forbidden.text(), "removal refused: you may not remove this agent (remove_forbidden)");
}

TEST(DeviceFacts, NameTheKeyAndTheHost) {
  const SigningKeyPair key = SigningKeyPair::generate();
  EXPECT_EQ(key_hex(key), id_of(key));
  EXPECT_TRUE(is_agent_id(key_hex(key)));
  // The facts sent with a key: its hex id and the three host facts, under these four member names.
  const Json facts = device_facts(key, kHost);
  EXPECT_EQ(facts, Json({{"public_key_hex", id_of(key)},
                         {"hostname", "office-pc"},
                         {"os", "linux"},
                         {"version", "0.1.21"}}));
}

// Cutting stops at the first byte from each end that is not white space, and a byte that is not
// valid UTF-8 counts as such a byte, so "\xff ok \xff" stays whole while " \xff " loses its
// spaces.
TEST(TrimWhiteSpace, CutsUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"  abc  ", "abc"},
      {"\t\r\n a b \n", "a b"},
      {"\xe2\x80\x83x\xe3\x80\x80", "x"},
      {"", ""},
      {" \xc2\xa0 ", ""},
      {"\xff ok \xff", "\xff ok \xff"},
      {" \xff ", "\xff"},
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},  // zero width space stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// ---- Reading the portal's answer ----------------------------------------------------------------

TEST(EnrollReply, ReadsTheRequiredAndOptionalMembers) {
  const std::string id(64, 'a');
  // A reply with every member, plus one member that is not read and is ignored.
  auto full = read_enroll_reply(Json::parse(R"({"agent_id":")" + id + R"(","database_id":7,
      "name":"box","mode":"gateway","database_name":"Lab","allow":["10.0.0.0/8:22/tcp"],
      "signing_keys":[{"kid":"k1","public_key_hex":"00"}],"relay_urls":["https://r.example/"],
      "extra":{"ignored":true}})"));
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->agent_id, id);
  EXPECT_EQ(full->database_id, 7u);
  EXPECT_EQ(full->name, "box");
  EXPECT_EQ(full->mode, "gateway");
  EXPECT_EQ(full->database_name, "Lab");
  EXPECT_EQ(full->allow, std::vector<std::string>{"10.0.0.0/8:22/tcp"});
  EXPECT_EQ(full->signing_keys, (std::vector<SigningKey>{{"k1", "00"}}));
  EXPECT_EQ(full->relay_urls, std::vector<std::string>{"https://r.example/"});

  // Only the four required members: the optional ones come back empty or without a value.
  auto bare = read_enroll_reply(
      Json::parse(R"({"agent_id":")" + id + R"(","database_id":1,"name":"n","mode":"self"})"));
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->database_name, std::nullopt);
  EXPECT_TRUE(bare->allow.empty());
  EXPECT_TRUE(bare->signing_keys.empty());
  EXPECT_TRUE(bare->relay_urls.empty());
}

// database_id is read from a number or a decimal string, which may have white space around it and
// a leading "+", so " 42 ", "+42" and "\t7\n" read as 42, 42 and 7; both forms go up to
// 18446744073709551615, while one more, a minus sign, a fraction, true, null or no id is refused.
TEST(EnrollReply, DatabaseIdFormsAndRefusedShapes) {
  const struct {
    const char* members;                       // after "agent_id"
    std::optional<std::uint64_t> database_id;  // none: refused
  } cases[] = {
      {R"("database_id":42,"name":"n","mode":"m")", 42},
      {R"("database_id":" 42 ","name":"n","mode":"m")", 42},
      {R"("database_id":"+42","name":"n","mode":"m")", 42},
      {R"("database_id":"\t7\n","name":"n","mode":"m")", 7},
      {R"("database_id":18446744073709551615,"name":"n","mode":"m")", 18446744073709551615u},
      {R"("database_id":"18446744073709551615","name":"n","mode":"m")", 18446744073709551615u},
      {R"("database_id":0,"name":"n","mode":"m","database_name":null)", 0},
      {R"("database_id":"4a2","name":"n","mode":"m")", std::nullopt},
      {R"("database_id":"18446744073709551616","name":"n","mode":"m")", std::nullopt},
      {R"("database_id":"-1","name":"n","mode":"m")", std::nullopt},
      {R"("database_id":-1,"name":"n","mode":"m")", std::nullopt},
      {R"("database_id":1.5,"name":"n","mode":"m")", std::nullopt},
      {R"("database_id":true,"name":"n","mode":"m")", std::nullopt},
      {R"("database_id":null,"name":"n","mode":"m")", std::nullopt},
      {R"("name":"n","mode":"m")", std::nullopt},
      {R"("database_id":1,"mode":"m")", std::nullopt},
      {R"("database_id":1,"name":"n","mode":7)", std::nullopt},
      {R"("database_id":1,"name":"n","mode":"m","allow":"10.0.0.0/8:22/tcp")", std::nullopt},
      {R"("database_id":1,"name":"n","mode":"m","allow":null)", std::nullopt},
      {R"("database_id":1,"name":"n","mode":"m","relay_urls":[1])", std::nullopt},
      {R"("database_id":1,"name":"n","mode":"m","signing_keys":[{"kid":"k"}])", std::nullopt},
      {R"("database_id":1,"name":"n","mode":"m","database_name":5)", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case is the members that follow a 64-character agent_id, closed into one object.
    const std::string text = R"({"agent_id":")" + std::string(64, 'b') + "\"," + c.members + "}";
    auto reply = read_enroll_reply(Json::parse(text));
    if (c.database_id) {
      ASSERT_TRUE(reply) << text << ": " << reply.error().display();
      EXPECT_EQ(reply->database_id, *c.database_id) << text;
    } else {
      EXPECT_FALSE(reply) << text;
    }
  }
  // A boolean id is refused with exactly the text checked below.
  auto boolean = read_enroll_reply(Json::parse(R"({"agent_id":"a","database_id":true,
                                                   "name":"n","mode":"m"})"));
  ASSERT_FALSE(boolean);
  EXPECT_EQ(boolean.error().display(), "data did not match any variant of untagged enum N");
  // Bodies that are not objects, and an empty object, are refused.
  for (const char* body : {"null", "[]", R"(["a",1,"n","m"])", "\"text\"", "{}"}) {
    EXPECT_FALSE(read_enroll_reply(Json::parse(body))) << body;
  }
}

// ---- Finishing an enrolment ---------------------------------------------------------------------

// A state folder with bindings planted in it, and a record of what the confirmation was shown.
class FinishTest : public ::testing::Test {
 protected:
  // Every test of this fixture, and of CodeEnrolTest which derives from it, is skipped unless the
  // process runs elevated.
  void SetUp() override {
    if (!platform::is_elevated()) GTEST_SKIP() << "the state folder's take-back needs root";
  }

  // The state folder is a "Wendrel" folder under this test's temporary folder.
  StateDir state_dir() const { return {temp_ / "Wendrel", false}; }
  // The binding folder of an agent id, named by that id, under the links folder.
  fs::path folder(const std::string& id) const { return links_path(temp_ / "Wendrel") / id; }

  // A usable binding of `database` named `name`.
  SigningKeyPair plant(std::uint64_t database, const std::string& name,
                       std::optional<std::string> label = std::nullopt) {
    // Plants a binding with a freshly generated key.
    return plant(SigningKeyPair::generate(), database, name, std::move(label));
  }
  // Writes the key's seed to agent.key and a state.json in mode "self" for the given database,
  // name and optional label, then returns the key so the test can finish an enrolment with it.
  SigningKeyPair plant(SigningKeyPair key, std::uint64_t database, const std::string& name,
                       std::optional<std::string> label = std::nullopt) {
    const fs::path dir = folder(id_of(key));
    fs::create_directories(dir);
    testing::write_text(agent_key_path(dir), seed_text(key));
    State state;
    state.agent_id = id_of(key);
    state.database_id = database;
    state.name = name;
    state.mode = "self";
    state.portal_url = kPortalUrl;
    state.database_label = std::move(label);
    testing::write_text(state_path(dir), *state_json(state));
    return key;
  }

  // A folder left by a revoked binding: only its `status.json` remains.
  std::string plant_status_only(std::uint64_t database) {
    // Returns the new folder's id, so tests can check whether the folder was removed.
    const std::string id = id_of(SigningKeyPair::generate());
    fs::create_directories(folder(id));
    Status status;
    status.state = "revoked";
    status.agent_id = id;
    status.portal = kPortalUrl;
    status.version = "0.1.21";
    status.database_id = database;
    testing::write_text(status_path(folder(id)), *status_json(status));
    return id;
  }

  // Every file below the state folder with its content.
  std::map<std::string, std::string> files() const {
    // Keys are paths relative to the state folder and folders appear as "<dir>", so even a new
    // empty folder changes the map; a state folder that does not exist gives an empty map.
    std::map<std::string, std::string> out;
    const fs::path top = temp_ / "Wendrel";
    if (!fs::exists(top)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      const std::string name = fs::relative(entry.path(), top).string();
      out[name] = entry.is_regular_file() ? testing::read_text(entry.path()) : "<dir>";
    }
    return out;
  }

  // A full enrolment reply for the key and database; update() lets extra overwrite or add members,
  // such as a different database_id or a database_name.
  static Json reply(const SigningKeyPair& key, std::uint64_t database,
                    Json extra = Json::object()) {
    Json body = {{"agent_id", id_of(key)},
                 {"database_id", database},
                 {"name", "box"},
                 {"mode", "gateway"},
                 {"allow", {"10.0.0.0/8:22/tcp", "10.1.0.0/16:443/tcp"}},
                 {"signing_keys", {{{"kid", "k1"}, {"public_key_hex", std::string(64, 'c')}}}},
                 {"relay_urls", {"https://relay.example/"}}};
    body.update(extra);
    return body;
  }

  // Calls finish_enrolment with this fixture's state folder and portal URL; the confirmation
  // records every description it is shown and answers yes unless yes is false.
  Result<State> finish(const SigningKeyPair& key, const Json& body,
                       std::optional<std::string> chosen = std::nullopt, bool yes = true) {
    return finish_enrolment(state_dir(), kPortalUrl, key, body, chosen,
                            [this, yes](const LinkDescription& link) {
                              shown.push_back(link);
                              return yes;
                            });
  }

  // A refusal must fail with exactly this text and leave every file as it was in before.
  void expect_refused(const Result<State>& result, const std::string& text,
                      const std::map<std::string, std::string>& before) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), text);
    EXPECT_EQ(files(), before) << "something was written";
  }

  testing::TempDir temp_;
  // Each link description shown to the confirmation, in order.
  std::vector<LinkDescription> shown;
};

TEST_F(FinishTest, WritesTheKeyAndTheStateOfANewBinding) {
  const SigningKeyPair key = SigningKeyPair::generate();
  // The database name "  Lab  " is trimmed into the saved label.
  auto state = finish(key, reply(key, 7, {{"database_name", "  Lab  "}}));
  ASSERT_TRUE(state) << state.error().display();

  State expected;
  expected.agent_id = id_of(key);
  expected.database_id = 7;
  expected.name = "box";
  expected.mode = "gateway";
  expected.allow = {"10.0.0.0/8:22/tcp", "10.1.0.0/16:443/tcp"};
  expected.signing_keys = {{"k1", std::string(64, 'c')}};
  expected.relay_urls = {"https://relay.example/"};
  expected.portal_url = kPortalUrl;
  expected.database_label = "Lab";
  EXPECT_EQ(*state, expected);
  EXPECT_EQ(testing::read_text(agent_key_path(folder(id_of(key)))), seed_text(key));
  auto written = read_state(folder(id_of(key)));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(**written, expected);
  // A new binding gets no status.json.
  EXPECT_FALSE(fs::exists(status_path(folder(id_of(key)))));

  LinkDescription link;
  link.name = "box";
  link.mode = "gateway";
  link.database_id = 7;
  // allow_count is the number of allow entries in the reply, here 2.
  link.allow_count = 2;
  EXPECT_EQ(shown, std::vector<LinkDescription>{link});

  // The binding runner can load it.
  auto loaded = load_bindings(state_dir());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].state, expected);
}

TEST_F(FinishTest, UnusableAnswersWriteNothing) {
  // A binding of database 3 named "old" is planted, so a reply for database 3 would replace it.
  const SigningKeyPair key = plant(3, "old");
  const SigningKeyPair other = SigningKeyPair::generate();
  const auto before = files();

  // 204 with an empty body: the code flow reads the body as null.
  ASSERT_NO_FATAL_FAILURE(
      expect_refused(finish(other, Json(nullptr)),
                     "the portal's enrolment answer is incomplete: invalid type: null, expected "
                     "struct EnrollReply",
                     before));
  // A database id string that is not decimal.
  ASSERT_NO_FATAL_FAILURE(expect_refused(
      finish(other, reply(other, 3, {{"database_id", "4x"}})),
      "the portal's enrolment answer is incomplete: invalid digit found in string", before));
  // Lists beyond the bounds a heartbeat answer has too.
  Json many_allowed = reply(other, 3);
  many_allowed["allow"] = Json::array();
  // kMaxAllowEntries + 1 entries, one over the limit, which the text names as 10001 against at
  // most 10000.
  for (std::size_t i = 0; i <= kMaxAllowEntries; ++i)
    many_allowed["allow"].push_back("10.0.0.0/8:22/tcp");
  ASSERT_NO_FATAL_FAILURE(
      expect_refused(finish(other, many_allowed),
                     "the portal's enrolment answer is incomplete: invalid length 10001, expected "
                     "at most 10000 elements for field `allow`",
                     before));
  // The agent id is compared as exact text: the same key in upper-case hex counts as a different
  // key.
  Json upper = reply(other, 3);
  std::string id = id_of(other);
  std::transform(id.begin(), id.end(), id.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  upper["agent_id"] = id;
  ASSERT_NO_FATAL_FAILURE(expect_refused(
      finish(other, upper), "the portal enrolled a different key than ours; refusing to continue",
      before));
  // A reply for the planted key while the key offered is other.
  ASSERT_NO_FATAL_FAILURE(expect_refused(
      finish(other, reply(key, 3)),
      "the portal enrolled a different key than ours; refusing to continue", before));
  // None of these refusals reached the confirmation.
  EXPECT_TRUE(shown.empty());

  // A no from the confirmation, after it was shown what would be replaced.
  auto declined = finish(other, reply(other, 3), std::string("Office"), false);
  ASSERT_NO_FATAL_FAILURE(expect_refused(
      declined, "the administrator did not confirm the link; nothing was saved", before));
  // The refusal is an enrolment error of the Declined kind, and the description shown named the
  // binding it would replace and the chosen label.
  EXPECT_EQ(enroll_error_of(declined.error())->kind, EnrollError::Kind::Declined);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].replaces, "old");
  EXPECT_EQ(shown[0].chosen_label, "Office");
}

TEST_F(FinishTest, ANewBindingReplacesTheFoldersOfItsDatabase) {
  // Database 7 has a usable binding and a status-only folder, and so does database 9; the new key
  // is linked to 7.
  const SigningKeyPair old = plant(7, "old box");
  const std::string leftover = plant_status_only(7);
  const SigningKeyPair elsewhere = plant(9, "other");
  const std::string unrelated = plant_status_only(9);
  const SigningKeyPair key = SigningKeyPair::generate();

  auto state = finish(key, reply(key, 7));
  ASSERT_TRUE(state) << state.error().display();
  // Both folders of database 7 go, whether they held a state or only a status; both folders of
  // database 9 stay.
  EXPECT_FALSE(fs::exists(folder(id_of(old))));
  EXPECT_FALSE(fs::exists(folder(leftover)));
  EXPECT_TRUE(fs::exists(state_path(folder(id_of(elsewhere)))));
  EXPECT_TRUE(fs::exists(folder(unrelated)));
  EXPECT_TRUE(fs::exists(state_path(folder(id_of(key)))));
  ASSERT_EQ(shown.size(), 1u);
  // The confirmation names the replaced binding by the name in its state.json.
  EXPECT_EQ(shown[0].replaces, "old box");
}

TEST_F(FinishTest, OnlyAStatusFileStillMarksTheFolderAsReplaced) {
  const std::string leftover = plant_status_only(7);
  const SigningKeyPair key = SigningKeyPair::generate();
  auto state = finish(key, reply(key, 7));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_FALSE(fs::exists(folder(leftover)));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].replaces, std::nullopt);  // no state.json to name it
}

TEST_F(FinishTest, AReplacedFolderThatStaysIsOnlyAWarning) {
  const SigningKeyPair old = plant(7, "old box");
  // Not an agent file: the removal leaves it, so the folder cannot go.
  testing::write_text(folder(id_of(old)) / "notes.txt", "mine");
  const SigningKeyPair key = SigningKeyPair::generate();

  log::Capture capture;
  // The finish succeeds even though the old folder stays.
  auto state = finish(key, reply(key, 7));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_TRUE(fs::exists(state_path(folder(id_of(key)))));
  std::vector<std::string> warnings;
  // Only warnings logged at the enrolment target count; exactly one is expected, and it names the
  // folder that stayed.
  for (const auto& event : capture.events()) {
    if (event.level == spdlog::level::warn && event.target == kEnrollLogTarget) {
      warnings.push_back(event.text);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("the replaced binding could not be removed: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(" binding=" + platform::path_text(folder(id_of(old)))))
      << warnings[0];
}

TEST_F(FinishTest, LinkingAgainRewritesTheBindingInPlace) {
  // Database 7 has this key's own labelled binding and a sibling binding.
  const SigningKeyPair key = plant(7, "old name", std::string("Saved label"));
  const SigningKeyPair sibling = plant(7, "sibling");

  // No database name and no choice: the label saved for the same database is kept.
  auto state = finish(key, reply(key, 7));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->name, "box");
  EXPECT_EQ(state->database_label, "Saved label");
  EXPECT_TRUE(fs::exists(folder(id_of(key))));
  EXPECT_EQ(testing::read_text(agent_key_path(folder(id_of(key)))), seed_text(key));
  // The other binding of the database is replaced by this one.
  EXPECT_FALSE(fs::exists(folder(id_of(sibling))));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].replaces, "sibling");

  // A label chosen in the conversation wins over the saved one; a blank database name does not.
  state = finish(key, reply(key, 7, {{"database_name", "  "}}), std::string("Chosen"));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->database_label, "Chosen");
  // A database name from the portal that is not blank wins over the chosen label.
  state = finish(key, reply(key, 7, {{"database_name", "Portal's"}}), std::string("Chosen"));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->database_label, "Portal's");
  // After three finishes, only the one binding remains.
  EXPECT_EQ(load_bindings(state_dir())->size(), 1u);
}

TEST_F(FinishTest, TheKeyOfAnotherDatabasesBindingIsNotMovedOver) {
  const SigningKeyPair key = plant(5, "office");
  const auto before = files();
  // The planted key belongs to database 5, and the reply links it to database 9.
  auto moved = finish(key, reply(key, 9));
  ASSERT_NO_FATAL_FAILURE(
      expect_refused(moved,
                     "the portal linked the key of database 5 to database 9; refusing to replace "
                     "that link",
                     before));
  // This refusal is a plain error, not an enrolment error.
  EXPECT_FALSE(enroll_error_of(moved.error()));
  // It is refused before the confirmation is asked.
  EXPECT_TRUE(shown.empty());
}

TEST_F(FinishTest, NoBindingBeyondTheLimit) {
  std::vector<SigningKeyPair> keys;
  // Eight bindings, one each for databases 1 to 8.
  for (std::uint64_t database = 1; database <= 8; ++database)
    keys.push_back(plant(database, "pc-" + std::to_string(database)));
  const std::string leftover = plant_status_only(42);  // not served: replacing it frees nothing
  const auto before = files();

  // A fresh key that the portal links to a database none of the eight is in.
  const SigningKeyPair fresh = SigningKeyPair::generate();
  // Database 42 has only a status-only folder, so linking a fresh key there would make a ninth
  // binding.
  auto refused = finish(fresh, reply(fresh, 42));
  ASSERT_NO_FATAL_FAILURE(expect_refused(
      refused, "this computer is already linked to 8 databases; remove one of them first", before));
  EXPECT_EQ(enroll_error_of(refused.error())->kind, EnrollError::Kind::TooManyLinks);
  EXPECT_TRUE(shown.empty());

  // Linking one of the eight again in place is fine.
  auto again = finish(keys[2], reply(keys[2], 3));
  ASSERT_TRUE(again) << again.error().display();

  // So is a fresh key that replaces the binding of its database.
  auto replacing = finish(fresh, reply(fresh, 4));
  ASSERT_TRUE(replacing) << replacing.error().display();
  EXPECT_FALSE(fs::exists(folder(id_of(keys[3]))));
  auto loaded = load_bindings(state_dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 8u);
}

// ---- Enrolment by one-time code against the dev portal ----------------------------------------

class CodeEnrolTest : public FinishTest {
 protected:
  // Serves the dev portal over a real server, with the enrolment route wrapped so that its answer
  // can be cut.
  CodeEnrolTest() : portal_(dev::DevPortalStore::in_memory()) {
    // Recorded first, so this route answers before the portal's own.
    server_.post(std::string(kEnrollPath),
                 [this](const httplib::Request& req, httplib::Response& res) {
                   const dev::DevAnswer answer = portal_.enroll(req.body);
                   res.status = answer.status;
                   // A connection lost halfway: the portal took the code, half its answer came.
                   const std::string body =
                       cut_answers_ ? answer.body.substr(0, answer.body.size() / 2) : answer.body;
                   // The status stays the portal's own; only the body may be cut.
                   res.set_content(body, answer.content_type.c_str());
                 });
    // Mounts the portal's own routes, the admin ones included, after the wrapped enrolment route.
    portal_.mount(server_.http(), /*admin=*/true);
    server_.start();
  }

  // The base URL ends in "/", yet the saved portal_url has none, as the fresh-computer test
  // checks.
  PortalClient client() const {
    PortalClientOptions options;
    options.proxy = ProxyChoice{};
    return portal_client(server_.url() + "/", options);
  }

  // Issues a one-time code through the portal directly, for gateway mode with one allow entry and
  // one relay URL; no name is set, so the host name becomes the agent name.
  std::string code(std::uint64_t database, const std::string& database_name = "Lab") {
    dev::CodeOrder order;
    order.database_id = database;
    order.database_name = database_name;
    order.mode = "gateway";
    order.allow = {"10.0.0.0/8:22/tcp"};
    order.relay_urls = {"https://relay.example/"};
    return portal_.issue_code(order).code;
  }

  // Registers `key` with the portal in `database`.
  void known(const SigningKeyPair& key, std::uint64_t database, bool revoked = false) {
    // Puts the key into the portal's store directly, as active or revoked, with no HTTP request.
    auto added = portal_.put_agent(
        Json{{"agent_id", id_of(key)}, {"database_id", database}, {"revoked", revoked}});
    ASSERT_TRUE(added) << added.error().display();
  }

  // The keys offered, in order.
  std::vector<std::string> offered() const {
    std::vector<std::string> ids;
    // Reads public_key_hex from every request the server recorded, in arrival order, so it counts
    // the enrolment attempts.
    for (const auto& seen : server_.seen())
      ids.push_back(Json::parse(seen.body).at("public_key_hex").get<std::string>());
    return ids;
  }

  Result<State> enrol(const std::string& one_time_code, bool force = false) {
    return enroll_with_code(client(), state_dir(), one_time_code, force, kHost, confirm_always);
  }

  TestServer server_;
  dev::DevPortal portal_;
  // Atomic because the handler reads it on the server's thread while the test sets it.
  std::atomic<bool> cut_answers_{false};
};

// Files cannot grow while one lives (as on a full disk); SIGXFSZ is ignored meanwhile, so a write
// fails with EFBIG instead of ending the process.
class NoRoomForFiles {
 public:
  // Saves the old limit and handler for the destructor, then lowers only the soft limit to zero
  // and keeps the hard limit.
  NoRoomForFiles() {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_limit_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Puts back the limit and the signal handler the constructor saved.
  ~NoRoomForFiles() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }
  // Not copyable, so the saved settings are put back only once.
  NoRoomForFiles(const NoRoomForFiles&) = delete;
  NoRoomForFiles& operator=(const NoRoomForFiles&) = delete;

 private:
  rlimit old_limit_{};
  sighandler_t old_handler_ = SIG_DFL;
};

// Once the portal accepted the code, a failure says the code is spent and leaves nothing behind
// in the links folder.
TEST_F(CodeEnrolTest, AFailureAfterThePortalTookTheCodeSaysSoAndLeavesNothing) {
  // The links folder is made first, so the snapshot already holds it and any leftover binding
  // folder would show as a difference.
  ASSERT_TRUE(prepare_enrolment(state_dir()));
  ASSERT_TRUE(ensure_binding_dir(state_dir(), links_path(state_dir().path)));
  const auto before = files();
  ASSERT_EQ(before.count("links"), 1u);

  // The answer is cut off: what was wrong with its text is named.
  const std::string spent = code(7);
  // Halving the body of an accepted answer leaves text that is not JSON.
  cut_answers_ = true;
  auto cut = enrol(spent);
  cut_answers_ = false;
  ASSERT_FALSE(cut);
  // The text must start with the spent-code notice, then the incomplete-answer notice, then the
  // parse error; rfind at position 0 tests for that prefix.
  EXPECT_EQ(
      cut.error().display().rfind(std::string(kCodeSpent) + ": " + std::string(kIncompleteAnswer) +
                                      ": the answer is not JSON: [json.exception.parse_error",
                                  0),
      0u)
      << cut.error().display();
  EXPECT_EQ(files(), before);

  // The disk is full while the key is written.
  Result<State> full = fail(Error("not run"));
  {
    // The limit is in force only inside this scope, so the checks below run with it restored.
    NoRoomForFiles no_room;
    full = enrol(code(7));
  }
  ASSERT_FALSE(full);
  // The first link of the error chain is the spent-code notice, and the display names the
  // agent.key write that failed.
  EXPECT_EQ(full.error().chain().front(), kCodeSpent);
  EXPECT_NE(full.error().display().find("write agent.key"), std::string::npos)
      << full.error().display();
  EXPECT_EQ(files(), before);

  // It was spent indeed.
  auto again = enrol(spent);
  ASSERT_FALSE(again);
  // The code of the cut answer was used up at the portal, although nothing was saved.
  EXPECT_EQ(enroll_error_of(again.error())->reply_code(), "code_used");
}

// Linking a binding again in place keeps it as it was when the write fails.
TEST_F(FinishTest, AFailedWriteKeepsABindingThatWasThere) {
  const SigningKeyPair key = plant(7, "old");
  const auto before = files();
  Result<State> full = fail(Error("not run"));
  {
    NoRoomForFiles no_room;
    // Finishing the same key for the same database again, with no room to write.
    full = finish(key, reply(key, 7));
  }
  ASSERT_FALSE(full);
  EXPECT_EQ(files(), before);
}

TEST_F(CodeEnrolTest, AFreshComputerIsEnrolledAndItsHeartbeatsWork) {
  const std::string issued = code(7);
  // Spaces and a newline around the code are trimmed before sending, as the request body below
  // shows.
  auto state = enrol("  " + issued + "\n");
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->database_id, 7u);
  EXPECT_EQ(state->name, "office-pc");  // the order named none: the host name
  EXPECT_EQ(state->mode, "gateway");
  EXPECT_EQ(state->database_label, "Lab");
  EXPECT_EQ(state->portal_url, server_.url());  // the client's base, without the "/"
  // The signing key saved is the dev portal's own.
  EXPECT_EQ(state->signing_keys, std::vector<SigningKey>{portal_.signing_key()});

  // The request: the device facts and the trimmed code, members in byte order.
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body, Json({{"code", issued},
                        {"hostname", "office-pc"},
                        {"os", "linux"},
                        {"public_key_hex", state->agent_id},
                        {"version", "0.1.21"}}));
  // The raw request text equals the portal body text of the parsed body, so the members go out in
  // exactly that form.
  EXPECT_EQ(seen[0].body, *portal_body_text(body));

  auto loaded = load_bindings(state_dir());
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  // A heartbeat sent with the key loaded from the binding is answered with 200.
  auto beat =
      send_heartbeat(client(), state->agent_id, (*loaded)[0].key, std::nullopt, std::nullopt);
  ASSERT_TRUE(beat) << beat.error().display();
  EXPECT_EQ(beat->status, 200) << beat->body.dump();

  // The code is used up; its refusal names the step and the portal's words.
  const auto before = files();
  // force does not help: the spent code is refused and nothing is written.
  auto again = enrol(issued, /*force=*/true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "enrolment refused: this code was used already (code_used)");
  EXPECT_EQ(enroll_error_of(again.error())->reply_code(), "code_used");
  EXPECT_EQ(files(), before);
}

TEST_F(CodeEnrolTest, ARefusedQueuedKeyMovesToTheNext) {
  // Two keys in links-folder order: the first linked to database 9, the second to 7.
  std::vector<SigningKeyPair> pair = {SigningKeyPair::generate(), SigningKeyPair::generate()};
  // The swap makes pair[0] the key with the smaller id.
  if (id_of(pair[1]) < id_of(pair[0])) std::swap(pair[0], pair[1]);
  const SigningKeyPair first = plant(pair[0], 9, "first");
  const SigningKeyPair second = plant(pair[1], 7, "second");
  // Both keys are known to the portal, each in its own database.
  known(first, 9);
  known(second, 7);

  // The code is for database 7: the portal refuses the first key with "conflict".
  auto state = enrol(code(7));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->agent_id, id_of(second));
  // first is offered and refused, then second is offered and enrolled.
  EXPECT_EQ(offered(), (std::vector<std::string>{id_of(first), id_of(second)}));
  // The refused key's binding is left in place.
  EXPECT_TRUE(fs::exists(state_path(folder(id_of(first)))));
  // Its name is now the host name, because the code's order named none.
  EXPECT_EQ(read_state(folder(id_of(second)))->value().name, "office-pc");
}

TEST_F(CodeEnrolTest, ARevokedKeyGivesWayToAFreshOneThatReplacesIt) {
  const SigningKeyPair old = plant(7, "old");
  // The only queued key is revoked at the portal.
  known(old, 7, /*revoked=*/true);
  auto state = enrol(code(7));
  ASSERT_TRUE(state) << state.error().display();
  const auto tried = offered();
  // Two attempts: the revoked key, then a fresh one.
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], id_of(old));
  EXPECT_EQ(tried[1], state->agent_id);
  EXPECT_NE(state->agent_id, id_of(old));
  // The fresh binding replaces the old folder of database 7.
  EXPECT_FALSE(fs::exists(folder(id_of(old))));
  EXPECT_EQ(load_bindings(state_dir())->size(), 1u);
}

TEST_F(CodeEnrolTest, RefusalsOfAFreshKeyOrOtherCodesAreNotRetried) {
  // A fresh key refused: one request.
  auto unknown = enrol("not-a-code");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "enrolment refused: this code is not known (invalid_code)");
  // With nothing queued, only a fresh key is offered, once.
  EXPECT_EQ(offered().size(), 1u);

  // A queued key refused with another code: no second key.
  const SigningKeyPair old = plant(7, "old");
  const std::string expired = [&] {
    dev::CodeOrder order;
    order.database_id = 7;
    // A time to live of 0 makes the code expired when it is used.
    order.ttl = 0;
    return portal_.issue_code(order).code;
  }();
  const auto before = files();
  auto refused = enrol(expired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "enrolment refused: this code has expired (code_expired)");
  // The second request overall carries the queued key; code_expired stops there, and no fresh key
  // is tried.
  ASSERT_EQ(offered().size(), 2u);
  EXPECT_EQ(offered()[1], id_of(old));
  EXPECT_EQ(files(), before);
}

TEST_F(CodeEnrolTest, EveryQueuedKeyRefusedAndNoRoomForAFreshOne) {
  std::vector<SigningKeyPair> keys;
  for (std::uint64_t database = 1; database <= 8; ++database) {
    keys.push_back(plant(database, "pc"));
    // Eight bindings, all revoked at the portal, fill the limit.
    known(keys.back(), database, /*revoked=*/true);
  }
  const auto before = files();
  auto state = enrol(code(7));
  ASSERT_FALSE(state);
  EXPECT_EQ(enroll_error_of(state.error())->kind, EnrollError::Kind::TooManyLinks);
  // Each of the eight is offered and refused, and no fresh key can be added.
  EXPECT_EQ(offered().size(), 8u);
  EXPECT_EQ(files(), before);

  // Forced: not a single request.
  auto forced = enrol(code(7), /*force=*/true);
  ASSERT_FALSE(forced);
  EXPECT_EQ(enroll_error_of(forced.error())->kind, EnrollError::Kind::TooManyLinks);
  EXPECT_EQ(offered().size(), 8u);
}

TEST_F(CodeEnrolTest, AnOlderSingleLinkIsMovedAndItsKeyOfferedFirst) {
  const SigningKeyPair legacy = SigningKeyPair::generate();
  const fs::path top = temp_ / "Wendrel";
  fs::create_directories(top);
  State old;
  old.agent_id = id_of(legacy);
  old.database_id = 7;
  old.name = "legacy";
  old.mode = "self";
  old.portal_url = kPortalUrl;
  // The key and state files sit directly in the state folder rather than in a binding folder.
  testing::write_text(agent_key_path(top), seed_text(legacy));
  testing::write_text(state_path(top), *state_json(old));
  known(legacy, 7);

  log::Capture capture;
  auto state = enrol(code(7));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->agent_id, id_of(legacy));
  // The moved key is the only one offered, and the portal enrols it again.
  EXPECT_EQ(offered(), std::vector<std::string>{id_of(legacy)});
  // The top-level key file is gone after the move.
  EXPECT_FALSE(fs::exists(agent_key_path(top)));
  // The log names the binding folder the link was moved into.
  const std::string moved = "the single link of an older version moved into its binding binding=" +
                            platform::path_text(folder(id_of(legacy)));
  const auto texts = capture.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), moved), texts.end());
}

TEST(CodeEnrol, AnswersThatAreNotEnrolments) {
  if (!platform::is_elevated()) GTEST_SKIP() << "the state folder's take-back needs root";
  testing::TempDir temp;
  const StateDir state_dir{temp / "Wendrel", false};
  TestServer server;
  // The handler answers with whatever status, body and type the current case set, captured by
  // reference.
  int status = 0;
  std::string body;
  std::string type;
  server.post(std::string(kEnrollPath), [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type.c_str());
  });
  server.start();
  PortalClientOptions options;
  options.proxy = ProxyChoice{};
  const PortalClient client = portal_client(server.url(), options);

  // A 204 with an empty body is read as an accepted code with an incomplete answer; the other two
  // are refusals, the HTML body falling back to the status.
  const struct {
    int status;
    const char* body;
    const char* type;
    const char* error;
  } cases[] = {
      {204, "", "application/json",
       "the portal accepted the one-time code, which cannot be used again: get a new code in the "
       "portal (Users & access, Agents, Add agent) and enrol again: the portal's enrolment answer "
       "is incomplete: invalid type: null, expected struct EnrollReply"},
      {502, "<html>bad gateway</html>", "text/html", "enrolment refused: HTTP 502 (http_502)"},
      {400, R"({"error":"invalid_request","message":"the body is wrong"})", "application/json",
       "enrolment refused: the body is wrong (invalid_request)"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    type = c.type;
    auto state = enroll_with_code(client, state_dir, "abc", false, kHost, confirm_always);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().display(), c.error);
    // No case creates the links folder.
    EXPECT_FALSE(fs::exists(links_path(state_dir.path)));
  }

  // Nobody listens: unreachable, before anything is written.
  const PortalClient closed = portal_client("http://127.0.0.1:1", options);
  auto state = enroll_with_code(closed, state_dir, "abc", false, kHost, confirm_always);
  ASSERT_FALSE(state);
  // The error is an enrolment error of the Unreachable kind, and its text starts with the fixed
  // prefix.
  const auto e = enroll_error_of(state.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, EnrollError::Kind::Unreachable);
  EXPECT_TRUE(state.error().display().starts_with("portal unreachable: "))
      << state.error().display();
  EXPECT_FALSE(fs::exists(links_path(state_dir.path)));
}

// ---- The dev portal's enrolment ---------------------------------------------------------------

class DevPortalEnrol : public ::testing::Test {
 protected:
  // Drives the dev portal's methods directly on an in-memory store, with no server.
  DevPortalEnrol() : portal_(dev::DevPortalStore::in_memory()) {}

  // Sends an enrolment with the given code and key and fixed host facts.
  dev::DevAnswer enroll(const std::string& code, const std::string& key_hex) {
    return portal_.enroll(Json{
        {"code", code},
        {"public_key_hex", key_hex},
        {"hostname", "pc"},
        {"os", "linux"},
        {"version", "0.1.21"}}.dump());
  }
  // The answer's "error" member, or "" when it has none.
  static std::string error_of(const dev::DevAnswer& answer) {
    return Json::parse(answer.body).value("error", "");
  }
  // A code for the database, with every other order member at its default.
  std::string issue(std::uint64_t database) {
    dev::CodeOrder order;
    order.database_id = database;
    return portal_.issue_code(order).code;
  }

  dev::DevPortal portal_;
};

TEST_F(DevPortalEnrol, CodesAreShownGroupedAndReadInAnyForm) {
  const std::string code = issue(7);
  ASSERT_EQ(code.size(), 31u);
  // 31 characters: a '-' at indexes 5, 11, 17, 23 and 29, and a lowercase letter or a digit from 2
  // to 7 everywhere else.
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i % 6 == 5) {
      EXPECT_EQ(code[i], '-') << code;
    } else {
      EXPECT_TRUE((code[i] >= 'a' && code[i] <= 'z') || (code[i] >= '2' && code[i] <= '7')) << code;
    }
  }
  // The normalised code in upper case, with a space after each character, reads the same after
  // normalising, and the portal accepts it.
  std::string typed;
  for (const char c : dev::normalize_code(code))
    typed += std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c)))) + " ";
  EXPECT_EQ(dev::normalize_code(typed), dev::normalize_code(code));

  const SigningKeyPair key = SigningKeyPair::generate();
  const dev::DevAnswer answer = enroll(typed, id_of(key));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto reply = read_enroll_reply(Json::parse(answer.body));
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->agent_id, id_of(key));
  EXPECT_EQ(reply->database_id, 7u);
  EXPECT_EQ(reply->name, "pc");
  // The portal's default database name.
  EXPECT_EQ(reply->database_name, "dev database");
  // The portal now holds exactly this one agent.
  ASSERT_EQ(portal_.agents().size(), 1u);
  EXPECT_EQ(portal_.agents()[0].agent_id, id_of(key));
}

TEST_F(DevPortalEnrol, RefusalsLeaveTheCodeUnused) {
  const std::string code = issue(7);
  const SigningKeyPair revoked = SigningKeyPair::generate();
  const SigningKeyPair elsewhere = SigningKeyPair::generate();
  ASSERT_TRUE(portal_.put_agent(Json{{"agent_id", id_of(revoked)}, {"revoked", true}}));
  ASSERT_TRUE(portal_.put_agent(Json{{"agent_id", id_of(elsewhere)}, {"database_id", 9u}}));
  std::string upper = id_of(revoked);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string identity = "01" + std::string(62, '0');  // the neutral point: small order

  // Upper-case hex, the identity point and a 62-character id each give 400; then an unknown code
  // gives 401, a revoked key 403 and a key of another database 409, and every answer carries a
  // string message.
  const struct {
    std::string code;
    std::string key;
    int status;
    const char* error;
  } cases[] = {
      {code, upper, 400, "invalid_public_key"},
      {code, identity, 400, "invalid_public_key"},
      {code, id_of(revoked).substr(2), 400, "invalid_public_key"},
      {"zzzzz-zzzzz-zzzzz-zzzzz-zzzzz-z", id_of(revoked), 401, "invalid_code"},
      {code, id_of(revoked), 403, "agent_revoked"},
      {code, id_of(elsewhere), 409, "conflict"},
  };
  for (const auto& c : cases) {
    const dev::DevAnswer answer = enroll(c.code, c.key);
    EXPECT_EQ(answer.status, c.status) << c.error;
    EXPECT_EQ(error_of(answer), c.error) << answer.body;
    EXPECT_TRUE(Json::parse(answer.body).at("message").is_string());
  }
  // A body without the host facts is refused as invalid_request.
  const auto missing = portal_.enroll(R"({"code":"x","public_key_hex":"y"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(error_of(missing), "invalid_request");

  const SigningKeyPair fresh = SigningKeyPair::generate();
  // None of the refusals used the code: a fresh key enrols with it, and only after that is it
  // code_used.
  EXPECT_EQ(enroll(code, id_of(fresh)).status, 200);
  EXPECT_EQ(error_of(enroll(code, id_of(SigningKeyPair::generate()))), "code_used");
  // A key of the code's database is enrolled again with a new code.
  EXPECT_EQ(enroll(issue(7), id_of(fresh)).status, 200);
  // The key now belongs to database 7, so a code for database 8 is a conflict.
  EXPECT_EQ(error_of(enroll(issue(8), id_of(fresh))), "conflict");
}

TEST_F(DevPortalEnrol, TheAdminCommandIssuesCodes) {
  TestServer server;
  portal_.mount(server.http(), /*admin=*/true);
  server.start();
  httplib::Client http("127.0.0.1", server.port());
  // Orders a code through the admin route, with every member set.
  auto issued = http.Post("/dev/codes",
                          R"({"database_id":7,"database_name":"Lab","name":"box","mode":"gateway",
                              "allow":["10.0.0.0/8:22/tcp"],"relay_urls":[],"ttl":60})",
                          "application/json");
  ASSERT_TRUE(issued);
  ASSERT_EQ(issued->status, 200) << issued->body;
  const Json answer = Json::parse(issued->body);
  const std::string code = answer.at("code");
  EXPECT_EQ(code.size(), 31u);
  // expires_at comes as an unsigned number.
  EXPECT_TRUE(answer.at("expires_at").is_number_unsigned());

  const SigningKeyPair key = SigningKeyPair::generate();
  // The issued code enrols over HTTP, and the reply carries the order's name, mode, database name
  // and allow list.
  auto enrolled = http.Post(std::string(kEnrollPath),
                            Json{{"code", code},
                                 {"public_key_hex", id_of(key)},
                                 {"hostname", "pc"},
                                 {"os", "linux"},
                                 {"version", "0.1.21"}}
                                .dump(),
                            "application/json");
  ASSERT_TRUE(enrolled);
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  auto reply = read_enroll_reply(Json::parse(enrolled->body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->name, "box");
  EXPECT_EQ(reply->mode, "gateway");
  EXPECT_EQ(reply->database_name, "Lab");
  EXPECT_EQ(reply->allow, std::vector<std::string>{"10.0.0.0/8:22/tcp"});

  // An empty body is an order of the defaults; a member that does not read is refused.
  auto defaults = http.Post("/dev/codes", "", "application/json");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->status, 200) << defaults->body;
  // A database id given as a string, an unknown member, an array and broken JSON are each refused
  // with 400.
  for (const char* bad : {R"({"database_id":"7"})", R"({"colour":"red"})", "[]", "{"}) {
    auto refused = http.Post("/dev/codes", bad, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << bad;
  }
}

}  // namespace
}  // namespace wendrel
