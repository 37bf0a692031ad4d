// The dev portal: the portal's heartbeat endpoint with real signature checks, answered from the
// agents it holds, enrolment by one-time code, plus loopback-only commands that script its
// behaviour for tests and demos.
//
// Portal API:
//   POST /api/link/enroll      {"code","public_key_hex","hostname","os","version"}
//     400 {"error":"invalid_request"}     the body is not a well-formed enrolment request
//     400 {"error":"invalid_public_key"}  the key is not 64 lower-case hexadecimal digits of an
//                                         Ed25519 public key
//     401 {"error":"invalid_code"}        no such code (white space and "-" in it are ignored,
//                                         letters of either case)
//     401 {"error":"code_used"}           the code enrolled an agent already
//     401 {"error":"code_expired"}        the code's time ran out
//     403 {"error":"agent_revoked"}       the key is that of a revoked agent
//     409 {"error":"conflict"}            the key is enrolled in another database
//     200 {"agent_id","database_id","database_name","name","mode","allow","signing_keys",
//          "relay_urls"}                  the agent, registered at once (heartbeats work); the
//                                         code is used up. A key enrolled in the code's database
//                                         already is enrolled again with the code's settings.
//     Every refusal has the body {"error": code, "message": text} and leaves the code unused.
//   POST /api/link/heartbeat   checked and answered like the portal does:
//     400 {"error":"invalid_request"}    the body is not a well-formed heartbeat
//     404 {"error":"unknown_agent"}      no such agent
//     401 {"error":"invalid_signature"}  `sig` does not verify with the agent's key
//     200 {"ok":true,"revoked":true}     a revoked agent
//     200 {"ok":true,"revoked":false,"mode",...,"database_name"}  the agent's configuration
//
// Commands (only for peers on a loopback address):
//   POST /dev/codes                   issues a one-time code (JSON body, see CodeOrder; all
//                                     members optional): {"code","expires_at"}
//   GET  /dev/agents                  the agents
//   POST /dev/agents                  adds or updates an agent (JSON body, see DevAgent)
//   POST /dev/revoke?agent=ID         revokes an agent
//   POST /dev/fail?status=500&count=1&when=any
//                                     answers the next heartbeats with that status and an HTML page
//   POST /dev/refuse?code=invalid_request&count=1&when=sessions
//                                     refuses the next heartbeats (400 invalid_request or 401
//                                     invalid_signature) with the portal's error body
//   POST /dev/reply?status=200&count=1&when=any   (body: the answer body, sent as it is)
//                                     answers the next heartbeats with that body
//   POST /dev/reject-sessions?count=1 adds "sessions":"rejected" to the next answers to
//                                     heartbeats that carry sessions
//   POST /dev/delay?ms=1000&count=0   holds each of the next heartbeats (count 0: all, until
//                                     changed) for that long before answering
//   POST /dev/reset                   forgets the commands above and the heartbeats received
//   GET  /dev/heartbeats[?agent=ID]   the heartbeats received, oldest first
//   GET  /dev/pass?agent=&node=&host=&port=&proto=[&sub=&who=&ttl=120&iat=]
//                                     a connection pass signed with the portal's key
//   GET  /dev/signing-key             the portal's key: {"kid","public_key_hex"}
//
// Accounts (enrolment by account, browser sign-in, removal by an owner or administrator):
//   POST /api/login          {"email","password","code"?,"client"}
//     401 invalid_credentials       unknown e-mail or wrong password
//     401 two_factor_required       the account has a second factor and no "code" came (also for
//                                   a wrong code, when the account is set to ask again)
//     401 invalid_two_factor_code   a wrong code
//     200 {"session":{"access_token","email"}}
//   POST /api/logout         (Bearer) ends the session: 200 {}; 401 invalid_token
//   POST /api/link/enroll-login   {device facts,"email","password","name","mode","allow"?,
//                                  "code"?,"database_id"?}: the sign-in checks above, then
//   POST /api/link/enroll-token   (Bearer) {device facts,"name","mode","allow"?,"database_id"?}:
//     400 invalid_request / invalid_public_key    a body that does not read
//     409 choose_database {"databases":[{"id","label","owner_email"}]}  the account may enrol
//                                   into several databases (or none: an empty list) and named
//                                   none
//     403 forbidden_database        the named database is not the account's
//     403 agent_limit               the database holds its most agents already
//     403 agent_revoked, 409 conflict   as for the code
//     200 the enrolment answer, as for the code
//   GET  /desktop/{provider}/start?callback=&state=&challenge=[&account=]
//                                   the browser sign-in, asked for as the window asks for it:
//                                   signs the account in (default: the demo account) and
//                                   redirects to the loopback callback with "code" and "state"
//   POST /api/oauth/exchange {"code","code_verifier","client"}
//     400 invalid_grant             unknown or used code, or a verifier that does not match
//     200 {"session":{"access_token","email"}}
//   GET  /api/databases/{id}/agents          (Bearer) 200 {"agents":[{"id","name","mode"}]};
//                                   401 invalid_token; 403 forbidden (not owner or
//                                   administrator of it); 404 not_found
//   POST /api/databases/{id}/agents/{agent}/delete  (Bearer) 200 {"deleted":true}; 401, 403,
//                                   404 as above (404 also for an agent not in it)
//   POST /api/link/unlink    {"agent_id","sig","ts"} signed "wendrel-unlink|{id}|{ts}" with the
//                                   agent's key: 200 {"removed":true}; 404 unknown_agent;
//                                   401 invalid_signature; 400 invalid_request
// Commands for accounts:
//   POST /dev/accounts   {"email","password","two_factor"?,"two_factor_again"?,"databases",
//                         "admin_of"?}  adds or replaces an account
//   POST /dev/databases  {"id","name","owner_email"?,"agent_limit"?}  adds or replaces one
//   GET  /dev/two-factor?email=   the account's current second-factor code: {"code"}
//   GET  /dev/events     what the portal was told: logouts, removal notices, deletions
// `when` picks the heartbeats a command applies to: "any", "sessions" (those that carry
// sessions) or "relay" (those that carry a relay). Scripted answers come after the body is read
// and before the agent and the signature are checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"
#include "tools/dev_portal_store.hpp"

namespace httplib {
class Server;
}

namespace wendrel::dev {

// An HTTP answer of the portal.
struct DevAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// One heartbeat as received.
struct HeartbeatRecord {
  std::uint64_t seq = 0;
  std::uint64_t received_at = 0;  // Unix seconds
  std::string agent_id;
  std::uint64_t ts = 0;
  std::optional<std::string> relay;
  std::optional<std::string> sessions_json;
  bool signature_ok = false;
  int status = 0;  // of the answer given
};

// What a pass is minted for.
struct PassOrder {
  std::string agent_id;
  std::string node;
  std::string host;
  std::uint16_t port = 0;
  std::string proto = "tcp";
  std::string sub = "dev-user";
  std::optional<std::string> who;
  std::uint64_t ttl = 120;           // exp - iat
  std::optional<std::uint64_t> iat;  // none: now
};

enum class HeartbeatForm { Any, Sessions, Relay };

// What a one-time enrolment code makes of the agent that uses it.
struct CodeOrder {
  std::uint64_t database_id = 1;
  std::string database_name = "dev database";
  // None: the enrolling computer's host name.
  std::optional<std::string> name;
  std::string mode = "self";
  std::vector<std::string> allow;
  std::vector<std::string> relay_urls;
  // Seconds the code stays usable; 0 gives a code that has expired already (for tests).
  std::uint64_t ttl = 3600;
};

// An order from a JSON object with any of the members "database_id", "database_name", "name"
// (text or null), "mode", "allow", "relay_urls", "ttl"; other members are refused.
Result<CodeOrder> read_code_order(const Json& body);

struct IssuedCode {
  // 26 characters a-z and 2-7 in groups of five joined by "-", as the portal shows it.
  std::string code;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// A code as compared: without white space and "-", letters in lower case.
std::string normalize_code(std::string_view code);

// An account of the portal.
struct DevAccount {
  std::string email;
  std::string password;
  std::optional<std::string> two_factor;  // the code the second factor wants, when it has one
  bool two_factor_again = false;          // a wrong code is answered "two_factor_required"
  std::vector<std::uint64_t> databases;   // where it may enrol agents
  std::vector<std::uint64_t> admin_of;    // where it may list and delete agents
};

struct DevDatabase {
  std::uint64_t id = 1;
  std::string name = "dev database";
  std::string owner_email;
  std::optional<std::uint64_t> agent_limit;
};

// The account the portal starts with (owner of database 1, "dev database"); its password is a
// setting of the program.
struct DemoAccount {
  std::string email = "demo@example.net";
  std::string password = "wendrel-demo";
  std::optional<std::string> two_factor;
};

class DevPortal {
 public:
  explicit DevPortal(DevPortalStore store, DemoAccount demo = {});
  ~DevPortal();
  DevPortal(const DevPortal&) = delete;
  DevPortal& operator=(const DevPortal&) = delete;

  // Installs the routes on `server`; with `admin` also the /dev commands.
  void mount(httplib::Server& server, bool admin);
  // Ends the waits of held answers, for shutting down.
  void stop();
  // Where a line about each heartbeat goes (default: nowhere).
  void set_log(std::function<void(const std::string&)> log);

  // The heartbeat endpoint without HTTP.
  DevAnswer heartbeat(std::string_view body);
  // The enrolment endpoint without HTTP.
  DevAnswer enroll(std::string_view body);
  // A fresh one-time code for `order`.
  IssuedCode issue_code(const CodeOrder& order);

  // Adds or updates an agent from a JSON object of DevAgent's members.
  Result<DevAgent> put_agent(const Json& changes);
  Result<DevAgent> revoke(std::string_view agent_id);
  std::vector<DevAgent> agents() const;
  SigningKey signing_key() const;

  void script_answer(HeartbeatForm when, DevAnswer answer, std::uint64_t count);
  void reject_sessions(std::uint64_t count);
  // count 0: every heartbeat until changed.
  void delay(std::chrono::milliseconds hold, std::uint64_t count);
  void reset();
  std::vector<HeartbeatRecord> heartbeats() const;

  Result<std::string> mint_pass(const PassOrder& order);

  // Accounts, sign-in and removal, without HTTP. `token` is the bearer token (empty: none).
  DevAnswer login(std::string_view body);
  DevAnswer logout(std::string_view token);
  DevAnswer enroll_login(std::string_view body);
  DevAnswer enroll_token(std::string_view token, std::string_view body);
  DevAnswer oauth_exchange(std::string_view body);
  // The redirect of the browser sign-in, or an error answer (status not 302).
  DevAnswer desktop_start(std::string_view provider, std::string_view callback,
                          std::string_view challenge, std::string_view state,
                          std::string_view account);
  DevAnswer database_agents(std::string_view token, std::uint64_t database_id);
  DevAnswer delete_agent(std::string_view token, std::uint64_t database_id,
                         std::string_view agent_id);
  DevAnswer unlink(std::string_view body);
  Result<DevAccount> put_account(const Json& body);
  Result<DevDatabase> put_database(const Json& body);
  std::optional<std::string> two_factor_code(std::string_view email) const;
  std::vector<OrderedJson> events() const;

 private:
  struct OauthCode {
    std::string email;
    std::string challenge;
    bool used = false;
  };
  struct Script {
    HeartbeatForm when;
    DevAnswer answer;
    std::uint64_t count;
  };
  struct CodeEntry {
    CodeOrder order;
    std::uint64_t expires_at = 0;
    bool used = false;
  };

  DevAnswer answer_heartbeat(std::string_view body, HeartbeatRecord& record);
  DevAnswer answer_enroll(std::string_view body, std::string& agent_id);
  // Registers the key with `order`'s settings (checks of revocation and database first).
  DevAnswer register_key(const std::string& agent_id, const std::string& hostname,
                         const CodeOrder& order);
  // The account's sign-in checks; none when they pass.
  std::optional<DevAnswer> check_sign_in(const Json& body, const DevAccount*& account);
  std::optional<DevAnswer> check_token(std::string_view token, const DevAccount*& account);
  DevAnswer enrol_for(const DevAccount& account, const Json& body);
  std::string new_session(const std::string& email);
  std::optional<DevAnswer> take_script(bool sessions, bool relay);
  void hold_if_asked();

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  DevPortalStore store_;
  std::deque<Script> scripts_;
  std::uint64_t reject_sessions_ = 0;
  std::chrono::milliseconds delay_{0};
  std::uint64_t delay_count_ = 0;  // 0: unlimited
  std::vector<HeartbeatRecord> heartbeats_;
  std::map<std::string, CodeEntry, std::less<>> codes_;  // by normalised code
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_cid_ = 1;
  std::function<void(const std::string&)> log_;
  std::map<std::string, DevAccount, std::less<>> accounts_;  // by e-mail
  std::map<std::uint64_t, DevDatabase> databases_;
  std::map<std::string, std::string, std::less<>> sessions_;  // token -> e-mail
  std::map<std::string, OauthCode, std::less<>> oauth_codes_;
  std::vector<OrderedJson> events_;
};

// Records as JSON for /dev/heartbeats.
OrderedJson heartbeat_record_json(const HeartbeatRecord& record);

}  // namespace wendrel::dev
