// Enrolment by portal account and after a browser sign-in, against a portal whose answers the
// test scripts, with a prompter that answers from a list.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "control/enroll_login.hpp"
#include "control/enroll_provider.hpp"
#include "tests/platform/temp_dir.hpp"
#include "tests/runtime/portal_test_support.hpp"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

// Host facts handed to every enrolment; its host name is the default offered in the agent-name
// prompt, as the first login case expects "Name of this agent [office-pc]: ".
const HostFacts kHost{"office-pc", "linux", "0.1.21"};
constexpr const char* kEnrolled = "ENROLLED";  // answer: the enrolment of the offered key

// A portal that answers each path from a list; the last answer repeats.
class ScriptedPortal {
 public:
  // Registers one POST handler per scripted path before starting the server; each handler gets its
  // own copy of the path, so it reads only the list of that path.
  explicit ScriptedPortal(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {
    for (const auto& [path, list] : answers_) {
      server_.post(path, [this, path = path](const httplib::Request& req, httplib::Response& res) {
        answer(path, req, res);
      });
    }
    server_.start();
    // A server stopped before it listens would never end its thread.
    test::eventually([this] { return server_.http().is_running(); });
  }

  // Builds a new client for this server's URL on each call, with a default-constructed proxy
  // choice.
  PortalClient client() const {
    PortalClientOptions options;
    options.proxy = ProxyChoice{};
    return portal_client(server_.url(), options);
  }
  // Keeps only the recorded requests for one path, in the order the server recorded them; the
  // provider tests script three paths on one server and count each one separately.
  std::vector<test::SeenRequest> seen(const std::string& path) const {
    std::vector<test::SeenRequest> found;
    for (const auto& request : server_.seen()) {
      if (request.path == path) found.push_back(request);
    }
    return found;
  }

 private:
  // "STATUS BODY"; the body "ENROLLED" enrols the key the request offered.
  void answer(const std::string& path, const httplib::Request& req, httplib::Response& res) {
    // The next answer is taken under the lock because the handlers may run on the server's own
    // threads.
    std::string script;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      auto& list = answers_[path];
      std::size_t& next = next_[path];
      // std::min clamps the index to the last answer, so a list of one answer serves every
      // request, and with two answers the third request gets the second again.
      script = list[std::min(next, list.size() - 1)];
      ++next;
    }
    // The script is split at its first space: "409 {...}" gives status 409 and the JSON after the
    // space as the body.
    const auto space = script.find(' ');
    res.status = std::stoi(script.substr(0, space));
    std::string body = script.substr(space + 1);
    // The enrolment answer echoes the offered public key as agent_id, so the client sees its own
    // key enrolled; database_id is 1 when the request carried none, which is why cases without a
    // choice end in "enrolled database=1" and a chosen id 12 ends in 12.
    if (body == kEnrolled) {
      const Json request = Json::parse(req.body);
      body = Json{{"agent_id", request["public_key_hex"]},
                  {"database_id", request.value("database_id", 1)},
                  {"name", request["name"]},
                  {"mode", request["mode"]}}
                 .dump();
    }
    res.set_content(body, "application/json");
  }

  // Guards answers_ and next_ against handlers running at the same time.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers_;
  // How many answers each path has served so far; it keeps counting past the end of the list, and
  // the clamp in answer handles that.
  std::map<std::string, std::size_t> next_;
  // Declared last, so it is destroyed before the mutex and the maps its handlers use.
  TestServer server_;
};

// A prompter answering from lists; it records the second-factor questions ("again" or "first").
class ListPrompt final : public Prompt {
 public:
  // Codes are handed out front first; once none are left, two_factor_code fails.
  std::vector<std::string> codes;
  // Database indexes are handed out front first, but the last one is never removed, so a portal
  // that keeps asking gets the same index every time.
  std::vector<std::size_t> databases;
  // Each question in the order asked, with the exact prompt text, so cases can compare wording.
  std::vector<std::string> asked;
  // Every offer list shown to choose_database, in order.
  std::vector<std::vector<DatabaseOffer>> offered;

  // Any free-text question gets the same answer and is recorded with its text.
  Result<std::string> prompt(std::string_view text) override {
    asked.push_back("prompt " + std::string(text));
    return std::string("asked");
  }
  Result<SecretString> prompt_password(std::string_view) override {
    asked.push_back("password");
    return SecretString("hunter2");
  }
  // Always picks index 1, whatever the choices are.
  Result<std::size_t> choose(std::string_view text, const std::vector<std::string>&) override {
    asked.push_back("choose " + std::string(text));
    return std::size_t{1};
  }
  // Records whether the flow said the earlier code was wrong; "a wrong code is asked again"
  // expects the second question with again set.
  Result<SecretString> two_factor_code(bool again) override {
    asked.push_back(again ? "two_factor again" : "two_factor");
    if (codes.empty()) return fail(Error("no code"));
    SecretString code(codes.front());
    codes.erase(codes.begin());
    return code;
  }
  Result<std::size_t> choose_database(const std::vector<DatabaseOffer>& offers) override {
    asked.push_back("database");
    offered.push_back(offers);
    // An empty list answers as a cancelled choice, which the flow reports as "enrolment
    // cancelled".
    if (databases.empty()) return fail(as_error(EnrollError::cancelled()));
    const std::size_t index = databases.front();
    if (databases.size() > 1) databases.erase(databases.begin());
    return index;
  }
};

// Folds a result into one string, so each case compares success and failure the same way: success
// gives "enrolled database=" and the id, failure the error's display text.
std::string outcome(const Result<State>& result) {
  if (result) return "enrolled database=" + std::to_string(result->database_id);
  return result.error().display();
}

// One login conversation: the portal's answers on the login path, the codes and database indexes
// the prompter gives, the details already known, the expected outcome, the expected questions (an
// empty list is not checked) and the expected number of login requests.
struct LoginCase {
  const char* what;
  std::vector<std::string> answers;
  std::vector<std::string> codes;
  std::vector<std::size_t> databases;
  LoginDetails details;
  std::string expected;
  std::vector<std::string> asked;
  std::size_t requests;
};

TEST(LoginEnrolment, Conversations) {
  LoginDetails known;
  known.email = "a@b";
  known.name = "desk";
  known.mode = "self";
  LoginDetails gateway = known;
  gateway.mode = "gateway";
  gateway.allow = {"10.0.0.0/8:22/tcp"};
  LoginDetails self_with_allow = known;
  self_with_allow.allow = {"10.0.0.0/8:22/tcp"};
  LoginDetails bad_mode = known;
  bad_mode.mode = "sideways";
  // The portal's answers, each "STATUS BODY"; the choose answer offers one id as a string and one
  // as a number, and "a database chosen" picks index 0 and ends in database 12.
  const std::string two_factor = R"(401 {"error":"two_factor_required"})";
  const std::string wrong_code = R"(401 {"error":"invalid_two_factor_code"})";
  const std::string choose =
      R"(409 {"error":"choose_database","databases":[{"id":"12","label":"Lab","owner_email":" o@x "},{"id":3}]})";
  // Two cases show the limits: in "a portal that keeps asking" the choose answer repeats and the
  // prompter keeps choosing index 0 until the flow gives up after 15 requests, and "a bad mode" is
  // refused before any request goes out.
  const LoginCase cases[] = {
      {"asks what it lacks",
       {std::string("200 ") + kEnrolled},
       {},
       {},
       LoginDetails{},
       "enrolled database=1",
       {"prompt Portal e-mail: ", "password",
        "prompt Name of this agent [office-pc]: ", "choose Mode [1-2]: "},
       1},
      {"a wrong code is asked again",
       {two_factor, wrong_code, std::string("200 ") + kEnrolled},
       {"1", "2"},
       {},
       known,
       "enrolled database=1",
       {"password", "two_factor", "two_factor again"},
       3},
      {"a second request for the code",
       {two_factor, two_factor},
       {"1"},
       {},
       known,
       "the two-factor code was not accepted",
       {"password", "two_factor"},
       2},
      {"a wrong code before any was sent",
       {wrong_code},
       {},
       {},
       known,
       "sign-in refused: invalid_two_factor_code",
       {"password"},
       1},
      {"an error with status 200",
       {R"(200 {"error":"invalid_credentials","message":"no"})"},
       {},
       {},
       known,
       "sign-in refused: no (invalid_credentials)",
       {"password"},
       1},
      {"a database chosen",
       {choose, std::string("200 ") + kEnrolled},
       {},
       {0},
       known,
       "enrolled database=12",
       {"password", "database"},
       2},
      {"a choice outside the list",
       {choose},
       {},
       {5},
       known,
       "no such database",
       {"password", "database"},
       1},
      {"a cancelled choice",
       {choose},
       {},
       {},
       known,
       "enrolment cancelled",
       {"password", "database"},
       1},
      {"no database offered",
       {R"(409 {"error":"choose_database","databases":[]})"},
       {},
       {},
       known,
       "this account has no database it may enrol agents into",
       {"password"},
       1},
      {"a database without a usable id",
       {R"(409 {"error":"choose_database","databases":[{"id":12.5}]})"},
       {},
       {},
       known,
       "the portal sent a database without a usable id",
       {"password"},
       1},
      {"a portal that keeps asking",
       {choose},
       {},
       {0},
       known,
       "the portal kept asking for more input; giving up",
       {},
       15},
      {"a bad mode",
       {std::string("200 ") + kEnrolled},
       {},
       {},
       bad_mode,
       "mode must be \"self\" or \"gateway\"",
       {"password"},
       0},
  };
  // Each case gets its own folder, portal and prompter, so no answer counter or recorded question
  // carries over to the next case.
  for (const LoginCase& c : cases) {
    testing::TempDir tmp;
    ScriptedPortal portal({{std::string(kEnrollLoginPath), c.answers}});
    ListPrompt prompt;
    prompt.codes = c.codes;
    prompt.databases = c.databases;
    auto result = enroll_with_login(portal.client(), StateDir{tmp / "state", false}, prompt,
                                    c.details, false, kHost, confirm_always);
    EXPECT_EQ(outcome(result), c.expected) << c.what;
    // Cases with an empty list skip this check; the keeps-asking case leaves it empty.
    if (!c.asked.empty()) {
      EXPECT_EQ(prompt.asked, c.asked) << c.what;
    }
    // Counts only login-path requests, so a refusal before any request shows as 0.
    EXPECT_EQ(portal.seen(std::string(kEnrollLoginPath)).size(), c.requests) << c.what;
  }
}

// Runs the same three-step conversation once per mode and checks what each request carried.
TEST(LoginEnrolment, RequestBodies) {
  // The first id is "+12" with a sign and the first owner e-mail has spaces; the offer checked
  // below shows both normalised.
  const std::string choose =
      R"(409 {"error":"choose_database","databases":[{"id":"+12","label":"Lab","owner_email":" o@x "},{"id":3}]})";
  for (const bool gateway : {false, true}) {
    testing::TempDir tmp;
    // Three answers in turn: a second factor is wanted, then a database must be chosen, then the
    // key is enrolled, so exactly three login requests are expected.
    ScriptedPortal portal(
        {{std::string(kEnrollLoginPath),
          {R"(401 {"error":"two_factor_required"})", choose, std::string("200 ") + kEnrolled}}});
    ListPrompt prompt;
    // The code keeps its spaces in the request, as the check on "code" below shows.
    prompt.codes = {" 123 "};
    prompt.databases = {0};
    LoginDetails details;
    details.email = "a@b";
    details.name = "desk";
    details.mode = gateway ? "gateway" : "self";
    details.allow = {"10.0.0.0/8:22/tcp"};
    auto result = enroll_with_login(portal.client(), StateDir{tmp / "state", false}, prompt,
                                    details, false, kHost, confirm_always);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->database_label, "Lab");  // the chosen label, the answer named none
    ASSERT_EQ(prompt.offered.size(), 1u);
    // An offer with no label gets "?", and one with no owner e-mail gets no value.
    EXPECT_EQ(prompt.offered[0], (std::vector<DatabaseOffer>{{12, "Lab", std::string("o@x")},
                                                             {3, "?", std::nullopt}}));
    const auto seen = portal.seen(std::string(kEnrollLoginPath));
    ASSERT_EQ(seen.size(), 3u);
    // The third request carries everything gathered along the way: the code, the chosen id as a
    // number and the password.
    Json last = Json::parse(seen[2].body);
    EXPECT_EQ(last["code"], " 123 ");
    EXPECT_EQ(last["database_id"], 12);
    EXPECT_EQ(last["password"], "hunter2");
    // allow is set in both runs but reaches the portal only in gateway mode.
    EXPECT_EQ(last.contains("allow"), gateway);
    // The first request goes out before a code or a database is known.
    EXPECT_FALSE(Json::parse(seen[0].body).contains("code"));
    EXPECT_FALSE(Json::parse(seen[0].body).contains("database_id"));
  }
}

// One provider sign-in: the portal's answer to the code exchange, its answers on the token
// enrolment path, a database given beforehand, the expected outcome, the expected number of
// enrolment requests and whether a logout is expected.
struct ProviderCase {
  const char* what;
  std::string exchange;
  std::vector<std::string> enrol;
  std::optional<std::uint64_t> database;
  std::string expected;
  std::size_t enrol_requests;
  bool logout;
};

TEST(ProviderEnrolment, Conversations) {
  // The exchange answer whose access token "tok-1" must come back as the Bearer header on the
  // enrolment and logout requests.
  const std::string session = R"(200 {"session":{"access_token":"tok-1"}})";
  const std::string choose =
      R"(409 {"error":"choose_database","databases":[{"id":4,"label":"L"}]})";
  const std::string enrolled = std::string("200 ") + kEnrolled;
  // A logout is expected only in the three cases where the enrolment path refused after a token
  // was obtained: a wanted second factor, a choice when the database was given, and a second
  // choice after the person chose, where the repeated choose answer makes two requests.
  const ProviderCase cases[] = {
      {"enrolled at once", session, {enrolled}, std::nullopt, "enrolled database=1", 1, false},
      {"a database chosen",
       session,
       {choose, enrolled},
       std::nullopt,
       "enrolled database=4",
       2,
       false},
      {"the exchange refused",
       R"(400 {"error":"invalid_grant"})",
       {enrolled},
       std::nullopt,
       "sign-in refused: invalid_grant",
       0,
       false},
      {"an empty token",
       R"(200 {"session":{"access_token":""}})",
       {enrolled},
       std::nullopt,
       "the portal's sign-in answer has no token",
       0,
       false},
      {"a second factor wanted",
       session,
       {R"(401 {"error":"two_factor_required"})"},
       std::nullopt,
       "link refused: two_factor_required",
       1,
       true},
      {"a choice once the database is known",
       session,
       {choose},
       4,
       "link refused: choose_database",
       1,
       true},
      {"an answer for another key",
       session,
       {R"(200 {"agent_id":"00","database_id":1,"name":"n","mode":"self"})"},
       std::nullopt,
       "the portal enrolled a different key than ours; refusing to continue",
       1,
       false},
      {"a second choice after the person chose",
       session,
       {choose},
       std::nullopt,
       "link refused: choose_database",
       2,
       true},
  };
  for (const ProviderCase& c : cases) {
    testing::TempDir tmp;
    // Three scripted paths on one portal; the logout answer is an empty object.
    ScriptedPortal portal({{std::string(kOauthExchangePath), {c.exchange}},
                           {std::string(kEnrollTokenPath), c.enrol},
                           {std::string(kLogoutPath), {"200 {}"}}});
    ListPrompt prompt;
    // Index 0 picks the only offered database, id 4.
    prompt.databases = {0};
    ProviderDetails details;
    details.code = SecretString("the-code");
    // A 43-character verifier, which the exchange check below expects unchanged as code_verifier.
    details.verifier = SecretString(std::string(43, 'v'));
    details.database_id = c.database;
    auto result = enroll_with_provider(portal.client(), StateDir{tmp / "state", false}, prompt,
                                       details, kHost, confirm_always);
    EXPECT_EQ(outcome(result), c.expected) << c.what;
    // The person chooses a database at most once.
    EXPECT_LE(std::count(prompt.asked.begin(), prompt.asked.end(), "database"), 1) << c.what;
    const auto enrol = portal.seen(std::string(kEnrollTokenPath));
    EXPECT_EQ(enrol.size(), c.enrol_requests) << c.what;
    for (const auto& request : enrol) {
      // Every enrolment request carries the token from the exchange.
      EXPECT_EQ(request.header("Authorization"), "Bearer tok-1") << c.what;
    }
    // A database given beforehand is sent in the first enrolment request.
    if (c.database && !enrol.empty()) {
      EXPECT_EQ(Json::parse(enrol[0].body)["database_id"], *c.database) << c.what;
    }
    const auto logout = portal.seen(std::string(kLogoutPath));
    EXPECT_EQ(logout.size(), c.logout ? 1u : 0u) << c.what;
    if (!logout.empty()) {
      // The logout uses the same token.
      EXPECT_EQ(logout[0].header("Authorization"), "Bearer tok-1");
    }
    const auto exchange = portal.seen(std::string(kOauthExchangePath));
    // The exchange is tried exactly once in every case, even when it is refused, and its body
    // holds the client name, the code and the verifier.
    ASSERT_EQ(exchange.size(), 1u) << c.what;
    EXPECT_EQ(Json::parse(exchange[0].body), (Json{{"client", "Wendrel agent"},
                                                   {"code", "the-code"},
                                                   {"code_verifier", std::string(43, 'v')}}));
  }
}

}  // namespace
}  // namespace wendrel
