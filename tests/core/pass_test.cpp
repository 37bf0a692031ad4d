/*
 * Tests pass verification: tokens are minted as the portal would, as v4.public tokens whose
 * implicit assertion names the agent, and checked by verify_pass against a PassVerifier holding
 * trusted key texts, an agent id and a memory of used pass ids. The tests fix the order in which
 * checks report, the bounds of the validity window, the object and array forms of the claims, and
 * how long a pass id stays used. The replay memory lives in the verifier, so tests that must not
 * see it build a fresh one, and the last test shares one verifier across threads.
 */
#include "core/pass.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/paseto.hpp"
#include "support/base64url.hpp"
#include "support/json.hpp"

namespace wendrel {
namespace {

using namespace std::string_view_literals;

// Fixed clock; every time below is an offset from it, so results do not depend on the real time.
constexpr std::uint64_t kNow = 1'700'000'000;

// Each fill byte gives a distinct, repeatable key pair, so a test names "another key" by picking
// another byte.
SigningKeyPair key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKeyPair(seed);
}

// Function-local statics derive each key once and give every test the same pair.
const SigningKeyPair& portal_key() {
  static const SigningKeyPair key = key_from(0x01);
  return key;
}
const SigningKeyPair& second_portal_key() {
  static const SigningKeyPair key = key_from(0x02);
  return key;
}
// Agent and device ids are the hex text of a public key; upper-case text is refused later, so
// their comparison is exact.
const std::string& agent_id() {
  static const std::string id = to_hex(key_from(0x03).public_key());
  return id;
}
const std::string& peer_id() {
  static const std::string id = to_hex(key_from(0x04).public_key());
  return id;
}

// Valid at kNow: issued 10 s before and expiring 110 s after, a 120 s lifetime under the 300 s
// limit; aud and node match the agent id the fixture's verifier holds and the peer id verify
// passes.
PassClaims good_claims() {
  PassClaims c;
  c.sub = "user-17";
  c.aud = agent_id();
  c.node = peer_id();
  c.db = 42;
  c.cid = 7;
  c.tgt = Target{"db.internal", 5432, "tcp"};
  c.jti = "pass-0001";
  c.iat = kNow - 10;
  c.exp = kNow + 110;
  c.who = "ada@example.com";
  return c;
}

// Writes the object form with keys in a fixed order and "who" only when set.
std::string claims_json(const PassClaims& c) {
  OrderedJson tgt = {{"host", c.tgt.host}, {"port", c.tgt.port}, {"proto", c.tgt.proto}};
  OrderedJson j = {{"sub", c.sub}, {"aud", c.aud}, {"node", c.node}, {"db", c.db},  {"cid", c.cid},
                   {"tgt", tgt},   {"jti", c.jti}, {"iat", c.iat},   {"exp", c.exp}};
  if (c.who) j["who"] = *c.who;
  return *write_json(j);
}

// A pass as the portal mints it: signed for `agent` with `key`.
std::string mint(std::string_view message, const SigningKeyPair& key = portal_key(),
                 std::string_view agent = agent_id(), std::string_view footer = "") {
  // The verifier rebuilds this assertion from its own agent id, so a pass signed for another agent
  // fails as a bad signature rather than as a wrong agent.
  const std::string assertion = "wendrel/v1|" + std::string(agent);
  return paseto_v4_sign(key, text_bytes(message), text_bytes(footer), text_bytes(assertion));
}
std::string mint(const PassClaims& claims) {
  return mint(claims_json(claims));
}

// Hex text for each key, the form PassVerifier takes its keys in.
std::vector<std::string> key_texts(std::initializer_list<const SigningKeyPair*> keys) {
  std::vector<std::string> out;
  for (const auto* key : keys)
    out.push_back(to_hex(key->public_key()));
  return out;
}

// One verifier per test, trusting only the first portal key; its replay memory lasts across the
// calls of a test, which the replay tests rely on.
class PassTest : public ::testing::Test {
 protected:
  PassVerifier verifier{key_texts({&portal_key()}), agent_id()};

  // Always presents peer_id() as the device, the node in good_claims().
  Result<PassClaims, PassError> verify(std::string_view token, std::uint64_t now = kNow) {
    return verify_pass(verifier, token, peer_id(), now);
  }
  // Turns success into no value, so cases compare against an expected error directly.
  std::optional<PassError> error_of(std::string_view token, std::uint64_t now = kNow) {
    auto r = verify(token, now);
    if (r) return std::nullopt;
    return r.error();
  }
};

// Every field comes back unchanged after signing, reading and parsing.
TEST_F(PassTest, AcceptsAGoodPassAndHandsBackItsClaims) {
  const PassClaims sent = good_claims();
  auto r = verify(mint(sent));
  ASSERT_TRUE(r.ok()) << pass_error_text(r.error());
  EXPECT_EQ(r->sub, sent.sub);
  EXPECT_EQ(r->aud, sent.aud);
  EXPECT_EQ(r->node, sent.node);
  EXPECT_EQ(r->db, sent.db);
  EXPECT_EQ(r->cid, sent.cid);
  EXPECT_EQ(r->tgt.host, sent.tgt.host);
  EXPECT_EQ(r->tgt.port, sent.tgt.port);
  EXPECT_EQ(r->tgt.proto, sent.tgt.proto);
  EXPECT_EQ(r->jti, sent.jti);
  EXPECT_EQ(r->iat, sent.iat);
  EXPECT_EQ(r->exp, sent.exp);
  EXPECT_EQ(r->who, sent.who);
}

// These are the texts shown to users, one for each kind of error.
TEST(PassErrorText, DisplaysEachKind) {
  const std::pair<PassError, std::string_view> cases[] = {
      {PassError::Malformed, "pass is malformed"},
      {PassError::BadSignature, "pass signature is invalid"},
      {PassError::WrongAgent, "pass is for another agent"},
      {PassError::WrongDevice, "pass was issued to another device"},
      {PassError::NotYetValid, "pass is not valid yet (clock skew?)"},
      {PassError::Expired, "pass has expired"},
      {PassError::LifetimeTooLong, "pass lifetime exceeds the limit"},
      {PassError::AlreadyUsed, "pass was already used"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(pass_error_text(error), text);
}

// Only two of the five texts decode to a key: the hex cut by one character, the empty text and the
// one with an extra byte are dropped, while upper-case hex is taken; the kept keys stay in input
// order.
TEST(PassVerifierKeys, KeepsDecodableKeysInOrder) {
  const std::string first = to_hex(portal_key().public_key());
  std::string second = to_hex(second_portal_key().public_key());
  for (char& c : second)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> texts = {first.substr(1), "", second, first + "00", first};
  PassVerifier verifier(texts, agent_id());
  EXPECT_EQ(verifier.keys(),
            (std::vector<PublicKey>{second_portal_key().public_key(), portal_key().public_key()}));
  EXPECT_EQ(verifier.agent_id(), agent_id());
}

TEST(PassVerifierKeys, TakesTheFirstKeyThatVerifies) {
  const std::string token = mint(claims_json(good_claims()), second_portal_key());
  const std::string zero_key(64, '0');  // 32 bytes that are no usable curve point

  // The second key signed this token, so the verifier moves past the first key when it fails.
  PassVerifier both(key_texts({&portal_key(), &second_portal_key()}), agent_id());
  EXPECT_TRUE(verify_pass(both, token, peer_id(), kNow).ok());

  // A key that can verify nothing does not stop the search through later keys.
  PassVerifier after_bad_key(
      std::vector<std::string>{zero_key, to_hex(second_portal_key().public_key())}, agent_id());
  EXPECT_TRUE(verify_pass(after_bad_key, token, peer_id(), kNow).ok());

  // With no keys no signature can verify, so the result is BadSignature even for a good pass.
  PassVerifier none(std::vector<std::string>{}, agent_id());
  auto r = verify_pass(none, mint(good_claims()), peer_id(), kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PassError::BadSignature);
}

TEST_F(PassTest, RefusesMalformedTokens) {
  const std::string good = mint(good_claims());
  // Removes the header and keeps only the base64 payload.
  const std::string payload = good.substr(kPasetoV4PublicHeader.size());
  // A payload of 64 bytes holds a signature but no message.
  const std::string short_payload = encode_base64url(std::vector<std::uint8_t>(64, 0x5a));

  // The last case swaps one character for '*', which is outside the URL-safe alphabet.
  const std::string cases[] = {
      "",
      payload,  // no header
      "v3.public." + payload,
      "v4.local." + payload,
      "v4.public." + short_payload,
      "v4.public..Zm9v",    // empty payload part
      good + ".Zm9v.Zm9v",  // five parts
      good + "=",           // padding
      good.substr(0, 20) + "*" + good.substr(21),
  };
  for (const auto& token : cases) {
    EXPECT_EQ(error_of(token), PassError::Malformed) << '"' << token << '"';
  }
}

// Replaces one byte of the decoded payload (message and signature) and encodes it again.
std::string with_payload_byte(const std::string& token, std::size_t index, std::uint8_t value) {
  // With no footer the decoded payload is the message followed by the 64-byte signature, so an
  // index below the message size changes the message and a larger one changes the signature.
  auto payload = *decode_base64url(std::string_view(token).substr(kPasetoV4PublicHeader.size()));
  // at() throws on an index past the end instead of writing out of bounds.
  payload.at(index) = value;
  return std::string(kPasetoV4PublicHeader) + encode_base64url(payload);
}

TEST_F(PassTest, RefusesWrongSignatures) {
  const std::string message = claims_json(good_claims());
  const std::string good = mint(message);
  // The edits below treat everything after the header as message and signature, which holds only
  // without a footer part.
  ASSERT_EQ(good.find('.', kPasetoV4PublicHeader.size()), std::string::npos);

  // The same signature with the group order L added to its S verifies under lenient rules but
  // is refused by strict ones.
  auto payload = *decode_base64url(std::string_view(good).substr(kPasetoV4PublicHeader.size()));
  static constexpr std::uint8_t kGroupOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                   0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds L to S byte by byte, least significant byte first, carrying the ninth bit of each sum
  // into the next byte.
  unsigned carry = 0;
  std::uint8_t* s = payload.data() + payload.size() - 32;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s[i] + kGroupOrder[i] + carry;
    s[i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  // A carry left over would mean the sum no longer fits in 32 bytes, so the token would test
  // something else.
  ASSERT_EQ(carry, 0u);
  const std::string s_plus_l = std::string(kPasetoV4PublicHeader) + encode_base64url(payload);

  // Index 2 lies inside the message, and message.size() + 1 inside the signature.
  const std::string cases[] = {
      s_plus_l,
      with_payload_byte(good, 2, 'x'),                                   // message changed
      with_payload_byte(good, message.size() + 1, 0x00),                 // signature changed
      mint(message, second_portal_key()),                                // unknown key
      mint(message, portal_key(), to_hex(key_from(0x09).public_key())),  // other agent id
  };
  for (const auto& token : cases) {
    EXPECT_EQ(error_of(token), PassError::BadSignature) << token;
  }
  EXPECT_TRUE(verify(good).ok());  // none of the refusals used up the pass
}

TEST_F(PassTest, FooterIsSignedButNotInterpreted) {
  const std::string message = claims_json(good_claims());
  const std::string footered = mint(message, portal_key(), agent_id(), "\xff\x00 any bytes"sv);
  // The footer is the text after the last dot.
  const auto dot = footered.rfind('.');
  std::string changed = footered;
  // Toggling the first footer character between 'A' and 'B' changes the first footer byte but
  // keeps valid base64, so the refusal comes from the signature, not from reading.
  changed[dot + 1] = changed[dot + 1] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_of(changed), PassError::BadSignature);
  EXPECT_TRUE(verify(footered).ok());

  // A token that ends in "." has an empty footer, signed like no footer at all.
  PassClaims other = good_claims();
  // A new id, since the footered pass above already used pass-0001 in this verifier.
  other.jti = "pass-0002";
  EXPECT_TRUE(verify(mint(other) + ".").ok());
}

TEST_F(PassTest, MessageMustBeUtf8) {
  // Each bad sequence sits inside a JSON text, so a message that slipped through the UTF-8 check
  // would come back as malformed rather than as a bad signature.
  const std::string_view bad_sequences[] = {
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xf0\x80\x80\xaf",  // overlong, four bytes
      "\xed\xa0\x80",      // surrogate U+D800
      "\xed\xbf\xbf",      // surrogate U+DFFF
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",
      "\xe2\x82",  // cut off
      "\x80",      // lone continuation byte
      "\xff",
  };
  // Built by hand, so the invalid bytes reach the signer unchanged.
  for (const auto seq : bad_sequences) {
    PassClaims claims = good_claims();
    claims.sub = "a" + std::string(seq) + "b";
    const std::string message = R"({"sub":")" + claims.sub + R"(","aud":")" + claims.aud +
                                R"(","node":")" + claims.node +
                                R"(","db":1,"cid":2,"tgt":["h",1,"tcp"],"jti":"j","iat":)" +
                                std::to_string(kNow) + R"(,"exp":)" + std::to_string(kNow) + "}";
    EXPECT_EQ(error_of(mint(message)), PassError::BadSignature) << to_hex(text_bytes(seq));
  }

  // Well-formed multi-byte text, up to the last code point, is fine.
  PassClaims claims = good_claims();
  // Valid sequences of two, three and four bytes, including ones next to the ranges refused above.
  claims.sub =
      "Zo\xc3\xab \xe2\x82\xac \xed\x9f\xbf \xee\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf";
  auto r = verify(mint(claims));
  ASSERT_TRUE(r.ok()) << pass_error_text(r.error());
  EXPECT_EQ(r->sub, claims.sub);
}

// Each case passes every check before the one it targets and would fail later ones, so the
// reported error shows which check runs first.
TEST_F(PassTest, ChecksRunInTheirOrder) {
  const std::string other_agent = to_hex(key_from(0x09).public_key());
  // Expired 900 s ago, far past the 60 s grace.
  auto expired = [] {
    PassClaims c = good_claims();
    c.iat = kNow - 1000;
    c.exp = kNow - 900;
    return c;
  };

  struct Case {
    const char* name;
    std::string token;
    PassError expected;
  };
  // Wrong agent and also expired: WrongAgent is reported, so the agent check comes before the time
  // checks.
  PassClaims wrong_agent = expired();
  wrong_agent.aud = other_agent;
  PassClaims wrong_device = expired();
  wrong_device.node = to_hex(key_from(0x05).public_key());
  // Upper-case hex of the right key is still refused, so device ids compare as exact text.
  PassClaims upper_device = good_claims();
  for (char& c : upper_device.node)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Issued 1000 s ahead with a 301 s lifetime: LifetimeTooLong is reported, so the lifetime check
  // comes before NotYetValid.
  PassClaims too_long_and_early = good_claims();
  too_long_and_early.iat = kNow + 1000;
  too_long_and_early.exp = kNow + 1301;

  // The first two cases fail at the signature although their claims would fail later checks: an
  // unknown key, and a pass signed under another agent's assertion.
  const Case cases[] = {
      {"unreadable claims under an unknown key", mint("{}", second_portal_key()),
       PassError::BadSignature},
      {"pass for another agent under its assertion",
       mint(claims_json(wrong_agent), portal_key(), other_agent), PassError::BadSignature},
      {"unreadable claims", mint("{}"), PassError::Malformed},
      {"other agent, expired", mint(wrong_agent), PassError::WrongAgent},
      {"other device, expired", mint(wrong_device), PassError::WrongDevice},
      {"device id in upper case", mint(upper_device), PassError::WrongDevice},
      {"lifetime too long, not yet valid", mint(too_long_and_early), PassError::LifetimeTooLong},
      {"expired", mint(expired()), PassError::Expired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.token), c.expected) << c.name;
  }
}

// A lifetime of exp minus iat up to 300 s is accepted and an expiry before issue counts as too
// long; now may be up to 60 s before iat and up to 60 s after exp.
TEST(PassTimes, ValidityWindowBounds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t iat;
    std::uint64_t exp;
    std::uint64_t now;
    std::optional<PassError> expected;  // none: accepted
  };
  // For exp = kMax - 20, adding the 60 s grace would wrap past kMax, yet the pass must be
  // accepted, so the window arithmetic must hold at the top of the range; 70 s past an expiry
  // there is still Expired.
  const Case cases[] = {
      {"lifetime of 300 s", kNow, kNow + 300, kNow, std::nullopt},
      {"lifetime of 301 s", kNow, kNow + 301, kNow, PassError::LifetimeTooLong},
      {"expires before issue", kNow, kNow - 1, kNow, PassError::LifetimeTooLong},
      {"lifetime of 0 s", kNow, kNow, kNow, std::nullopt},
      {"issued 60 s ahead", kNow + 60, kNow + 120, kNow, std::nullopt},
      {"issued 61 s ahead", kNow + 61, kNow + 120, kNow, PassError::NotYetValid},
      {"expired 60 s ago", kNow - 100, kNow - 60, kNow, std::nullopt},
      {"expired 61 s ago", kNow - 100, kNow - 61, kNow, PassError::Expired},
      {"clock before 1970", 0, 60, 0, std::nullopt},
      {"times at the top of the range", kMax - 20, kMax - 20, kMax - 30, std::nullopt},
      {"expired at the top of the range", kMax - 100, kMax - 100, kMax - 30, PassError::Expired},
  };
  for (const auto& c : cases) {
    // A fresh verifier per case, since all cases share the id pass-0001 and a shared one would
    // refuse the later cases as already used.
    PassVerifier verifier(key_texts({&portal_key()}), agent_id());
    PassClaims claims = good_claims();
    claims.iat = c.iat;
    claims.exp = c.exp;
    auto r = verify_pass(verifier, mint(claims), peer_id(), c.now);
    if (c.expected) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name << ": " << pass_error_text(r.error());
    }
  }
}

// An id stays used until 60 s after the expiry of the pass that used it, whatever the expiry of a
// later pass with that id.
TEST_F(PassTest, PassIdIsAcceptedOnceWhileItCouldStillPass) {
  PassClaims first = good_claims();
  first.iat = kNow;
  first.exp = kNow + 100;  // remembered until kNow + 160
  PassClaims second = first;
  second.exp = kNow + 300;  // same id, still valid long after
  second.sub = "another subject";

  EXPECT_TRUE(verify(mint(first)).ok());
  EXPECT_EQ(error_of(mint(first)), PassError::AlreadyUsed);
  // kNow + 159 and kNow + 160 both fall within the first pass's kNow + 100 plus 60 s, so the end
  // of the window still counts as used.
  EXPECT_EQ(error_of(mint(second), kNow + 159), PassError::AlreadyUsed);
  EXPECT_EQ(error_of(mint(second), kNow + 160), PassError::AlreadyUsed);
  // An expired pass is reported as expired, used or not.
  EXPECT_EQ(error_of(mint(first), kNow + 161), PassError::Expired);
  // At kNow + 161 the first pass's id is forgotten, so the second pass, valid until kNow + 300, is
  // accepted and used from then on.
  EXPECT_TRUE(verify(mint(second), kNow + 161).ok());
  EXPECT_EQ(error_of(mint(second), kNow + 161), PassError::AlreadyUsed);
}

// Ids seen in no order of their lifetimes are each forgotten once theirs has passed, and not
// before.
TEST_F(PassTest, EachPassIdIsForgottenAtItsOwnTime) {
  // Lifetimes out of order, so forgetting cannot follow insertion order; the ids stay used until
  // kNow + 310, 160, 360, 160 and 260.
  const std::uint64_t lifetimes[] = {250, 100, 300, 100, 200};  // remembered 60 s longer
  std::vector<PassClaims> passes;
  for (std::size_t i = 0; i < std::size(lifetimes); ++i) {
    PassClaims claims = good_claims();
    claims.jti = "pass-" + std::to_string(i);
    claims.iat = kNow;
    claims.exp = kNow + lifetimes[i];
    ASSERT_TRUE(verify(mint(claims)).ok()) << claims.jti;
    passes.push_back(claims);
  }
  // The checkpoints straddle those ends: +160 and +161 for the 100 s passes, +260 and +261 for the
  // 200 s pass, and +310 for the 250 s pass.
  for (const std::uint64_t at : {kNow + 160, kNow + 161, kNow + 260, kNow + 261, kNow + 310}) {
    for (PassClaims& claims : passes) {
      // The same id again, with a later expiry: refused while the earlier pass is remembered.
      PassClaims again = claims;
      again.iat = at;
      again.exp = at + 100;
      // For a lifetime of 100, exp is kNow + 100 and the id is used through kNow + 160, so it is
      // refused at +160 and taken at +161.
      const bool remembered = at <= claims.exp + 60;
      auto r = verify(mint(again), at);
      EXPECT_EQ(r.ok(), !remembered) << claims.jti << " at +" << at - kNow;
      if (r.ok()) {
        // Taken at +161 with exp +261, the id now stays used through +321, so it is refused again
        // at +261 and +310.
        claims = again;  // taken anew, and remembered as this one now
      } else {
        EXPECT_EQ(r.error(), PassError::AlreadyUsed) << claims.jti;
      }
    }
  }
}

// A refusal for time or device must not mark the id as used; the same token is accepted later.
TEST_F(PassTest, RefusedPassesLeaveNoTrace) {
  PassClaims claims = good_claims();
  // Issued 100 s ahead, past the 60 s skew at kNow, but only 50 s ahead at kNow + 50.
  claims.iat = kNow + 100;
  claims.exp = kNow + 200;
  const std::string token = mint(claims);

  EXPECT_EQ(error_of(token), PassError::NotYetValid);
  auto other_peer = verify_pass(verifier, token, to_hex(key_from(0x05).public_key()), kNow + 50);
  ASSERT_FALSE(other_peer.ok());
  EXPECT_EQ(other_peer.error(), PassError::WrongDevice);
  EXPECT_TRUE(verify(token, kNow + 50).ok());
}

// Reads claims directly, without a signature: the object form in any key order and with unknown
// keys, or the array form of nine or ten values in fixed order, with the target as an object or as
// three values.
TEST(PassClaimsReading, ObjectAndArrayForms) {
  const std::string tail = R"("jti":"j-1","iat":1700000000,"exp":1700000100)";
  // db at the largest 64-bit value and port 65535 sit at the top of their ranges.
  const std::string head = R"("sub":"s","aud":"a","node":"n","db":18446744073709551615,"cid":0,)"
                           R"("tgt":{"host":"h","port":65535,"proto":"tcp"},)";

  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Duplicate keys, numbers with a sign, fraction or exponent, values out of range, wrong types
  // and any text after the value are all refused.
  const Case cases[] = {
      {"object", "{" + head + tail + "}", true},
      {"unknown keys skipped", "{\"x\":[{\"y\":null}]," + head + tail + ",\"z\":-1.5}", true},
      {"white space around", " \n{" + head + tail + "}\t\r\n", true},
      {"target as an array",
       R"({"sub":"s","aud":"a","node":"n","db":1,"cid":2,)"
       R"("tgt":["h",22,"tcp"],)" +
           tail + "}",
       true},
      {"array of nine", R"(["s","a","n",1,2,{"host":"h","port":1,"proto":"udp"},"j",3,4])", true},
      {"array of ten", R"(["s","a","n",1,2,["h",1,"udp"],"j",3,4,"w"])", true},
      {"array of ten, who null", R"(["s","a","n",1,2,["h",1,"udp"],"j",3,4,null])", true},
      {"array of eight", R"(["s","a","n",1,2,["h",1,"udp"],"j",3])", false},
      {"array of eleven", R"(["s","a","n",1,2,["h",1,"udp"],"j",3,4,"w",5])", false},
      {"target array of two", R"(["s","a","n",1,2,["h",1],"j",3,4])", false},
      {"target array of four", R"(["s","a","n",1,2,["h",1,"udp","x"],"j",3,4])", false},
      {"duplicate aud", "{\"aud\":\"b\"," + head + tail + "}", false},
      {"port 70000",
       R"({"sub":"s","aud":"a","node":"n","db":1,"cid":2,)"
       R"("tgt":{"host":"h","port":70000,"proto":"tcp"},)" +
           tail + "}",
       false},
      {"missing proto",
       R"({"sub":"s","aud":"a","node":"n","db":1,"cid":2,)"
       R"("tgt":{"host":"h","port":1},)" +
           tail + "}",
       false},
      {"iat -1", "{" + head + R"("jti":"j","iat":-1,"exp":1})", false},
      {"iat 1.5", "{" + head + R"("jti":"j","iat":1.5,"exp":1})", false},
      {"iat 1e3", "{" + head + R"("jti":"j","iat":1e3,"exp":1})", false},
      {"iat as text", "{" + head + R"("jti":"j","iat":"12","exp":1})", false},
      {"exp beyond 64 bits", "{" + head + R"("jti":"j","iat":1,"exp":18446744073709551616})",
       false},
      {"missing jti", "{" + head + R"("iat":1,"exp":1})", false},
      {"jti not a text", "{" + head + R"("jti":5,"iat":1,"exp":1})", false},
      {"who a number", "{" + head + tail + R"(,"who":5})", false},
      {"text after the brace", "{" + head + tail + "} x", false},
      {"second value", "{" + head + tail + "}{}", false},
      {"not a record", R"("claims")", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_pass_claims(c.text).ok(), c.accepted) << c.name;
  }
}

// An absent "who" and a null one both read as no value.
TEST(PassClaimsReading, WhoAbsentNullOrText) {
  const std::string base =
      R"("sub":"s","aud":"a","node":"n","db":1,"cid":2,"tgt":["h",1,"tcp"],"jti":"j","iat":3,"exp":4)";
  auto absent = read_pass_claims("{" + base + "}");
  auto null = read_pass_claims("{" + base + R"(,"who":null})");
  auto text = read_pass_claims("{" + base + R"(,"who":"w"})");
  ASSERT_TRUE(absent.ok() && null.ok() && text.ok());
  EXPECT_EQ(absent->who, std::nullopt);
  EXPECT_EQ(null->who, std::nullopt);
  EXPECT_EQ(text->who, "w");
  EXPECT_EQ(text->tgt.host, "h");
  EXPECT_EQ(text->exp, 4u);
}

TEST_F(PassTest, UnreadableClaimsAreMalformed) {
  const std::string claims = claims_json(good_claims());
  // A listed key twice, with a correct signature over it.
  const std::string duplicated = "{\"aud\":\"" + agent_id() + "\"," + claims.substr(1);
  EXPECT_EQ(error_of(mint(duplicated)), PassError::Malformed);
  // Text after the JSON value makes the claims malformed, while trailing white space is accepted.
  EXPECT_EQ(error_of(mint(claims + " x")), PassError::Malformed);
  EXPECT_TRUE(verify(mint(claims + " ")).ok());
}

// Sixteen threads present one token to one verifier at once; exactly one succeeds and all others
// get AlreadyUsed, so checking and recording an id happen as one step.
TEST(PassConcurrency, OnePassPresentedAtOnceSucceedsOnce) {
  constexpr int kThreads = 16;
  auto verifier = std::make_shared<PassVerifier>(key_texts({&portal_key()}), agent_id());
  const std::string token = mint(good_claims());

  // Each thread waits until all have arrived, so the verifications overlap.
  std::latch start(kThreads);
  std::atomic<int> accepted{0};
  std::atomic<int> already_used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The verifier is held through a shared pointer copy; token and counters are captured by
    // reference and stay alive because every thread is joined before they go out of scope.
    threads.emplace_back([&, verifier] {
      start.arrive_and_wait();
      auto r = verify_pass(*verifier, token, peer_id(), kNow);
      if (r) {
        ++accepted;
      } else if (r.error() == PassError::AlreadyUsed) {
        ++already_used;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(already_used.load(), kThreads - 1);
}

}  // namespace
}  // namespace wendrel
