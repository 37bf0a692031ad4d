/*
 * Exercises the agent's heartbeat from text to portal and back. It checks the exact text that gets
 * signed, the JSON request built around that signature, and how portal replies are read into a
 * HeartbeatReply. An in-memory dev portal, mounted on a local test server, shows signed beats
 * accepted and every altered or unknown one refused. Further tests cover scripted refusals,
 * revocation and minted passes. Keys come from fixed seeds, so each case is reproducible, and the
 * client always uses the same direct options.
 */
#include "runtime/heartbeat.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/pass.hpp"
#include "support/clock.hpp"
#include "support/hex.hpp"
#include "tests/runtime/portal_test_support.hpp"
#include "tools/dev_portal_service.hpp"

namespace wendrel {
namespace {

using test::TestServer;

// The seed is 32 copies of one byte, so each fill value always gives the same key pair. Tests use
// different fills (7, 8, 21, 22 and so on) to tell an agent from a stranger.
SigningKeyPair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
}

// Reinterprets the characters as bytes without copying, so the span is valid only while `text` is.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A "sig" member that is not valid hex decodes to nothing and gives false before any Ed25519 check
// runs.
bool signature_verifies(const Json& request, const PublicKey& key, std::string_view text) {
  const auto sig = decode_hex_bytes(request.at("sig").get<std::string>());
  return sig && ed25519_verify(key, bytes_of(text), *sig);
}

// Every client in this file is built from these options: the proxy is set to a default-constructed
// ProxyChoice and nothing else is changed.
PortalClientOptions direct() {
  PortalClientOptions options;
  options.proxy = ProxyChoice{};
  return options;
}

// 64 characters, the length that to_hex gives for a 32-byte public key elsewhere in this file.
const std::string kAgent(64, 'a');
constexpr std::string_view kEmptyDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";  // SHA-256 of "[]"

// The text starts "wendrel-hb|agent|ts". A present relay adds "|relay". Present sessions add
// "|relay-or-nothing|digest", so with no relay the text has a double bar before the digest.
TEST(Heartbeat, SignedTextForms) {
  struct Case {
    std::optional<std::string_view> relay;
    std::optional<std::string_view> sessions;
    std::string text;
  };
  const std::string prefix = "wendrel-hb|" + kAgent + "|1700000000";
  // An empty relay is still present, so it adds a trailing bar. Absent sessions add nothing, not
  // even an empty field.
  const Case cases[] = {
      {std::nullopt, std::nullopt, prefix},
      {"https://relay.example/", std::nullopt, prefix + "|https://relay.example/"},
      {std::nullopt, "[]", prefix + "||" + std::string(kEmptyDigest)},
      {"https://r.example", "[{\"id\":\"t1\"}]",
       prefix +
           "|https://r.example|33ca956ef35663fd021ae51b185afd28c303315a990b7e1fdb9dc141a584b75f"},
      {"", std::nullopt, prefix + "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(heartbeat_signed_text(kAgent, 1700000000, c.relay, c.sessions), c.text);
  }
  // The timestamp is plain decimal with no padding. It is shown at both ends of the 64-bit
  // unsigned range.
  EXPECT_EQ(heartbeat_signed_text(kAgent, 0, std::nullopt, std::nullopt),
            "wendrel-hb|" + kAgent + "|0");
  EXPECT_EQ(heartbeat_signed_text(kAgent, 18446744073709551615u, std::nullopt, std::nullopt),
            "wendrel-hb|" + kAgent + "|18446744073709551615");
}

// Absent relay or sessions are left out of the request, not sent as null. The member list grows
// from five to seven names accordingly.
TEST(Heartbeat, RequestMembersAndSignatureByForm) {
  const SigningKeyPair key = key_from(7);
  const std::string agent_id = to_hex(key.public_key());
  const std::uint64_t ts = 1700000123;
  const std::string base = "wendrel-hb|" + agent_id + "|1700000123";
  struct Case {
    std::optional<std::string_view> relay;
    std::optional<std::string_view> sessions;
    std::vector<std::string> members;
    std::string signed_text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"agent_id", "os", "sig", "ts", "version"}, base},
      {"https://relay.example/",
       std::nullopt,
       {"agent_id", "os", "relay", "sig", "ts", "version"},
       base + "|https://relay.example/"},
      {std::nullopt,
       "[]",
       {"agent_id", "os", "sessions_json", "sig", "ts", "version"},
       base + "||" + std::string(kEmptyDigest)},
      {"https://r.example",
       "[]",
       {"agent_id", "os", "relay", "sessions_json", "sig", "ts", "version"},
       base + "|https://r.example|" + std::string(kEmptyDigest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signed_text);
    const Json request = heartbeat_request(agent_id, key, c.relay, c.sessions, ts);
    std::vector<std::string> members;
    // Member names come back in name order, which is why every expected list is sorted.
    for (const auto& [name, value] : request.items())
      members.push_back(name);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(request.at("agent_id"), agent_id);
    EXPECT_EQ(request.at("ts"), ts);
    // The timestamp must stay an unsigned JSON number, not a signed one or a string.
    EXPECT_TRUE(request.at("ts").is_number_unsigned());
    EXPECT_EQ(request.at("version"), "0.1.21");
    EXPECT_EQ(request.at("os"), "linux");
    const std::string sig = request.at("sig").get<std::string>();
    // 128 hex characters are the 64 bytes of an Ed25519 signature.
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_EQ(sig, to_hex(decode_hex_bytes(sig).value()));  // lower case
    EXPECT_TRUE(signature_verifies(request, key.public_key(), c.signed_text));
    if (c.relay) {
      EXPECT_EQ(request.at("relay"), *c.relay);
    }
    if (c.sessions) {
      // Carried as one JSON string, not as a nested array.
      EXPECT_TRUE(request.at("sessions_json").is_string());
      EXPECT_EQ(request.at("sessions_json"), *c.sessions);
      // The four-field form replaces the shorter one.
      EXPECT_FALSE(signature_verifies(request, key.public_key(), base));
    }
    // Another key's signature does not pass for this agent.
    EXPECT_FALSE(signature_verifies(request, key_from(8).public_key(), c.signed_text));
  }
}

// The stub portal answers 200 with {"ok":true} and keeps what it received. The test then compares
// the request body byte for byte.
TEST(Heartbeat, SendPostsTheSignedRequest) {
  TestServer server;
  server.post("/portal/api/link/heartbeat", [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.start();
  const SigningKeyPair key = key_from(3);
  const std::string agent_id = to_hex(key.public_key());
  const std::string sessions = R"([{"id":"t1"}])";

  // send_heartbeat takes its own timestamp, so the test can only bracket it between two clock
  // reads.
  const std::uint64_t before = unix_now();
  auto answer =
      send_heartbeat(portal_client(server.url() + "/portal/", direct()), agent_id, key,
                     std::string_view("https://relay.example/"), std::string_view(sessions));
  const std::uint64_t after = unix_now();
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, Json({{"ok", true}}));

  // at(0) is the first request the server recorded. This beat is the only one sent.
  const auto seen = server.seen().at(0);
  const Json request = Json::parse(seen.body);
  const std::uint64_t ts = request.at("ts").get<std::uint64_t>();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  // The exact body: members in name order, two spaces of indent.
  const std::string sig = request.at("sig").get<std::string>();
  // The signature and timestamp depend on the clock, so they are spliced in from the parsed
  // request. Everything else is fixed text, including the escaped inner quotes of sessions_json.
  const std::string expected =
      "{\n  \"agent_id\": \"" + agent_id +
      "\",\n  \"os\": \"linux\",\n  \"relay\": \"https://relay.example/\","
      "\n  \"sessions_json\": \"[{\\\"id\\\":\\\"t1\\\"}]\",\n  \"sig\": \"" +
      sig + "\",\n  \"ts\": " + std::to_string(ts) + ",\n  \"version\": \"0.1.21\"\n}";
  EXPECT_EQ(seen.body, expected);
  // The signature must match the four-field text rebuilt from the same timestamp.
  EXPECT_TRUE(signature_verifies(
      request, key.public_key(),
      heartbeat_signed_text(agent_id, ts, std::string_view("https://relay.example/"),
                            std::string_view(sessions))));
}

// Nothing is expected to listen on port 1 of loopback. The failure then surfaces as an error
// result instead of an answer with a status.
TEST(Heartbeat, TransportErrorsPassThrough) {
  const SigningKeyPair key = key_from(4);
  PortalClientOptions options = direct();
  auto answer = send_heartbeat(portal_client("http://127.0.0.1:1", options),
                               to_hex(key.public_key()), key, std::nullopt, std::nullopt);
  EXPECT_FALSE(answer);
}

// ---- Reply reader ---------------------------------------------------------------------------

// The body as the portal client reads it: JSON null when the text is not one JSON value.
Json body_of(std::string_view text) {
  // Text that does not parse becomes JSON null, which the reply reader refuses.
  auto parsed = parse_json(text);
  return parsed ? *parsed : Json(nullptr);
}

// In object form, unknown members such as "sessions" or deep nested values are ignored, and null
// counts as absent. The array form is positional: ok, revoked, mode, allow, signing_keys,
// relay_urls, name, database_name. A signing key may be an object or a two-string array.
TEST(HeartbeatReply, ReadsObjectsAndTheArrayForm) {
  struct Case {
    const char* text;
    HeartbeatReply reply;
  };
  HeartbeatReply only_ok;
  only_ok.ok = true;
  HeartbeatReply full;
  full.ok = true;
  full.mode = "gateway";
  full.allow = std::vector<std::string>{"10.0.0.0/8:22/tcp"};
  full.signing_keys = std::vector<SigningKey>{{"k1", "ab"}, {"k2", "CD"}};
  full.relay_urls = std::vector<std::string>{};
  // An empty name is kept as a value, distinct from an absent one.
  full.name = "";
  full.database_name = "prod";
  HeartbeatReply revoked;
  revoked.revoked = true;
  HeartbeatReply nulls;
  HeartbeatReply arrayed;
  arrayed.revoked = true;
  arrayed.mode = "self";
  arrayed.allow = std::vector<std::string>{};
  arrayed.signing_keys = std::vector<SigningKey>{{"k", "00"}};
  arrayed.name = "box";
  const Case cases[] = {
      {R"({"ok":true})", only_ok},
      {R"({})", HeartbeatReply{}},
      {R"({"ok":true,"revoked":false,"mode":"gateway","allow":["10.0.0.0/8:22/tcp"],
           "signing_keys":[{"kid":"k1","public_key_hex":"ab"},["k2","CD"]],"relay_urls":[],
           "name":"","database_name":"prod","sessions":"rejected"})",
       full},
      {R"({"revoked":true,"unknown":{"nested":{"deep":[1,2,{"x":null}]}}})", revoked},
      {R"({"mode":null,"allow":null,"signing_keys":null,"relay_urls":null,"name":null,
           "database_name":null})",
       nulls},
      {R"([false,true,"self",[],[{"kid":"k","public_key_hex":"00","extra":1}],null,"box",null])",
       arrayed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reply = read_heartbeat_reply(body_of(c.text));
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, c.reply);
  }
}

// ok and revoked must be booleans when present (null is refused for them, unlike mode). Duplicate
// members, wrong element types and non-object scalars are refused. The array form needs exactly
// eight elements and a boolean ok.
TEST(HeartbeatReply, RefusesWhatDoesNotRead) {
  const char* cases[] = {
      "null",
      "not json",
      R"({"ok":null})",
      R"({"ok":"true"})",
      R"({"revoked":1})",
      R"({"ok":true,"ok":true})",
      R"({"mode":5})",
      R"({"name":["x"]})",
      R"({"database_name":{}})",
      R"({"allow":"10.0.0.0/8:22/tcp"})",
      R"({"allow":["10.0.0.0/8:22/tcp",1]})",
      R"({"relay_urls":[null]})",
      R"({"signing_keys":{}})",
      R"({"signing_keys":[{"kid":"k"}]})",
      R"([true,false,null,null,null,null,null])",
      R"([true,false,null,null,null,null,null,null,null])",
      R"([null,false,null,null,null,null,null,null])",
      "[]",
      "\"ok\"",
      "true",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_heartbeat_reply(body_of(text)));
  }
}

// A portal may send generous lists, but not lists without end.
TEST(HeartbeatReply, ListsAreBounded) {
  // For each list, exactly `limit` elements read fine and one more fails. For example, limit+1
  // elements give "invalid length limit+1, expected at most limit elements for field `allow`" with
  // kind InvalidData.
  struct Case {
    const char* field;
    std::size_t limit;
    Json element;
  };
  const Case cases[] = {
      {"allow", kMaxAllowEntries, "10.0.0.0/8:22/tcp"},
      {"relay_urls", kMaxRelayUrls, "https://relay.example/"},
      {"signing_keys", kMaxSigningKeys, Json{{"kid", "k"}, {"public_key_hex", "00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Json body = {{"ok", true}, {c.field, Json::array()}};
    for (std::size_t i = 0; i < c.limit; ++i)
      body[c.field].push_back(c.element);
    ASSERT_TRUE(read_heartbeat_reply(body));
    body[c.field].push_back(c.element);
    auto over = read_heartbeat_reply(body);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "invalid length " + std::to_string(c.limit + 1) +
                                          ", expected at most " + std::to_string(c.limit) +
                                          " elements for field `" + c.field + "`");
    EXPECT_EQ(over.error().kind(), ErrorKind::InvalidData);
  }
}

TEST(SigningKeys, FromValue) {
  struct Case {
    const char* text;
    std::optional<std::vector<SigningKey>> keys;  // none: an error
  };
  // The hex content of public_key_hex is not checked here ("zz" passes), and empty strings are
  // allowed. A key must be an object with string kid and public_key_hex (extra members ignored,
  // any order) or an array of exactly two strings. Any other entry refuses the whole list.
  const Case cases[] = {
      {"[]", std::vector<SigningKey>{}},
      {R"([{"kid":"a","public_key_hex":"0011"}])", std::vector<SigningKey>{{"a", "0011"}}},
      {R"([{"public_key_hex":"zz","kid":"b","note":{"x":1}},["c","not hex"]])",
       std::vector<SigningKey>{{"b", "zz"}, {"c", "not hex"}}},
      {R"([{"kid":"","public_key_hex":""}])", std::vector<SigningKey>{{"", ""}}},
      {"null", std::nullopt},
      {R"({"kid":"a","public_key_hex":"b"})", std::nullopt},
      {R"([{"kid":"a"}])", std::nullopt},
      {R"([{"public_key_hex":"b"}])", std::nullopt},
      {R"([{"kid":1,"public_key_hex":"b"}])", std::nullopt},
      {R"([{"kid":"a","public_key_hex":null}])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"([["a","b","c"]])", std::nullopt},
      {R"([["a",2]])", std::nullopt},
      {R"([{"kid":"a","public_key_hex":"b"},"c"])", std::nullopt},
      {R"(["a","b"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = signing_keys_from_value(body_of(c.text));
    // The expectation is only whether a list came back. On a mismatch, the error text is printed.
    ASSERT_EQ(keys.ok(), c.keys.has_value()) << (keys ? "" : keys.error().display());
    if (keys) {
      EXPECT_EQ(*keys, *c.keys);
    }
  }
}

// ---- Against the dev portal -------------------------------------------------------------------

class DevPortalHeartbeat : public ::testing::Test {
 protected:
  // The portal is mounted on the server before it starts, with admin routes on, which provides the
  // /dev/pass route used below. The client is made after start, from the server's url.
  DevPortalHeartbeat() : portal_(dev::DevPortalStore::in_memory()) {
    portal_.mount(server_.http(), /*admin=*/true);
    server_.start();
    client_.emplace(portal_client(server_.url(), direct()));
  }

  // `extra` is raw JSON text spliced in before the closing brace, so it must begin with a comma.
  void enrol(const SigningKeyPair& key, const std::string& extra = "") {
    auto added = portal_.put_agent(Json::parse(R"({"agent_id":")" + to_hex(key.public_key()) +
                                               R"(","mode":"gateway","allow":["10.0.0.0/8:22/tcp"],
                                                  "relay_urls":["https://relay.example/"],
                                                  "name":"box")" +
                                               extra + "}"));
    // An ASSERT inside this helper returns only from the helper. The calling test then carries on.
    ASSERT_TRUE(added) << added.error().display();
  }

  Result<PortalAnswer> beat(const SigningKeyPair& key, const std::string& agent_id,
                            std::optional<std::string_view> relay = std::nullopt,
                            std::optional<std::string_view> sessions = std::nullopt) {
    return send_heartbeat(*client_, agent_id, key, relay, sessions);
  }

  TestServer server_;
  dev::DevPortal portal_;
  // Optional because the client can only be built in the constructor body, after the server has
  // started.
  std::optional<PortalClient> client_;
};

TEST_F(DevPortalHeartbeat, AcceptsASignedHeartbeatAndRefusesForgedOnes) {
  const SigningKeyPair agent = key_from(21);
  const SigningKeyPair stranger = key_from(22);
  const std::string agent_id = to_hex(agent.public_key());
  enrol(agent);

  // All four relay and sessions forms must verify on the portal and bring back the enrolled
  // settings unchanged.
  for (auto [relay, sessions] :
       {std::pair<std::optional<std::string_view>, std::optional<std::string_view>>{std::nullopt,
                                                                                    std::nullopt},
        {std::string_view("https://relay.example/"), std::nullopt},
        {std::nullopt, std::string_view("[]")},
        {std::string_view("https://relay.example/"), std::string_view("[]")}}) {
    auto answer = beat(agent, agent_id, relay, sessions);
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_EQ(answer->status, 200) << answer->body.dump();
    auto reply = read_heartbeat_reply(answer->body);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(reply->revoked);
    EXPECT_EQ(reply->mode, "gateway");
    EXPECT_EQ(reply->allow, std::vector<std::string>{"10.0.0.0/8:22/tcp"});
    EXPECT_EQ(reply->relay_urls, std::vector<std::string>{"https://relay.example/"});
    EXPECT_EQ(reply->name, "box");
    // The reply lists exactly one signing key, the portal's own.
    EXPECT_EQ(reply->signing_keys, std::vector<SigningKey>{portal_.signing_key()});
  }

  // Signed by another key for this agent's id.
  auto forged = beat(stranger, agent_id);
  // The transport succeeds, so the refusal is read from the status and the error code.
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 401);
  EXPECT_EQ(portal_error_code(*forged), "invalid_signature");
  // A request whose sessions were changed after signing.
  Json tampered =
      heartbeat_request(agent_id, agent, std::nullopt, std::string_view("[]"), unix_now());
  tampered["sessions_json"] = R"([{"id":"x"}])";
  // portal_post sends the JSON exactly as given, without send_heartbeat signing it again.
  auto changed = portal_post(*client_, kHeartbeatPath, tampered);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 401);
  // An agent the portal does not know.
  auto unknown = beat(stranger, to_hex(stranger.public_key()));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Not a heartbeat.
  auto garbage = portal_post(*client_, kHeartbeatPath, Json{{"agent_id", agent_id}});
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 400);
  EXPECT_EQ(portal_error_code(*garbage), "invalid_request");

  // The portal records every heartbeat in arrival order. Only the four accepted beats have
  // signature_ok set, and the unknown agent and the malformed request count as unverified too.
  std::vector<std::pair<bool, int>> seen;
  for (const auto& record : portal_.heartbeats())
    seen.emplace_back(record.signature_ok, record.status);
  const std::vector<std::pair<bool, int>> expected = {{true, 200},  {true, 200},  {true, 200},
                                                      {true, 200},  {false, 401}, {false, 401},
                                                      {false, 404}, {false, 400}};
  EXPECT_EQ(seen, expected);
}

TEST_F(DevPortalHeartbeat, RevocationAndScriptedRefusals) {
  const SigningKeyPair agent = key_from(31);
  const std::string agent_id = to_hex(agent.public_key());
  enrol(agent);

  // A refusal of the sessions form leaves the other forms alone.
  portal_.script_answer(
      dev::HeartbeatForm::Sessions,
      dev::DevAnswer{400, "application/json", R"({"error":"invalid_request","message":"no"})"}, 1);
  auto plain = beat(agent, agent_id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  auto with_sessions = beat(agent, agent_id, std::nullopt, std::string_view("[]"));
  ASSERT_TRUE(with_sessions);
  EXPECT_EQ(with_sessions->status, 400);
  // The error text is the message followed by the code in brackets.
  EXPECT_EQ(portal_error_text(*with_sessions), "no (invalid_request)");
  auto again = beat(agent, agent_id, std::nullopt, std::string_view("[]"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);

  // The next reply carries "sessions":"rejected", a member the reply reader ignores.
  portal_.reject_sessions(1);
  auto rejected = beat(agent, agent_id, std::nullopt, std::string_view("[]"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->body.at("sessions"), "rejected");

  // A revoked agent still gets status 200. The revocation travels in the body's revoked flag.
  ASSERT_TRUE(portal_.revoke(agent_id));
  auto revoked = beat(agent, agent_id);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);
  auto reply = read_heartbeat_reply(revoked->body);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->revoked);
}

TEST_F(DevPortalHeartbeat, MintedPassesVerifyForTheAgent) {
  const SigningKeyPair agent = key_from(41);
  const std::string agent_id = to_hex(agent.public_key());
  // The enrolled database id 42 must come back as the pass's db claim.
  enrol(agent, R"(,"database_id":42)");
  const std::string node(64, 'c');

  // The pass comes as plain text.
  httplib::Client http("127.0.0.1", server_.port());
  // The pass is minted over plain HTTP from the dev route, with the target host, port, protocol
  // and user in the query string.
  auto got = http.Get("/dev/pass?agent=" + agent_id + "&node=" + node +
                      "&host=10.1.2.3&port=22&proto=tcp&who=alice");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  std::string token = got->body;
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(token.back(), '\n');
  // The body ends in a newline that is not part of the token.
  token.pop_back();

  const SigningKey portal_key = portal_.signing_key();
  // Verification needs the portal's public key and the agent id, and is checked against the node
  // and the current time.
  PassVerifier verifier(std::vector<std::string>{portal_key.public_key_hex}, agent_id);
  auto claims = verify_pass(verifier, token, node, unix_now());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->tgt.host, "10.1.2.3");
  EXPECT_EQ(claims->tgt.port, 22);
  EXPECT_EQ(claims->db, 42u);
  EXPECT_EQ(claims->who, "alice");
  // A pass for this agent is no pass for another.
  PassVerifier other(std::vector<std::string>{portal_key.public_key_hex}, std::string(64, 'e'));
  EXPECT_FALSE(verify_pass(other, token, node, unix_now()));
  // Nor for another device.
  PassVerifier fresh(std::vector<std::string>{portal_key.public_key_hex}, agent_id);
  EXPECT_FALSE(verify_pass(fresh, token, std::string(64, 'd'), unix_now()));
}

}  // namespace
}  // namespace wendrel
